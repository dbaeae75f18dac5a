# The settings file of the older layout (/opt/pbxcollector) as the package's
# postinst moves it to /etc/pbxcollector: data_folder and state_file go first
# in [TCP Server Service] (of two like-named keys the first counts), and so
# does status_file where the old one pointed into /opt/pbxcollector or was
# absent; a status_file or a [Forward] state_file into /opt/pbxcollector is
# commented out, so that the moved files are the ones used. Everything else
# stays as written. The file is read twice: awk -v data=... -v state=... -f
# this FILE FILE.
function header(line,   name) {
  name = line
  sub(/^[ \t]*\[[ \t]*/, "", name)
  sub(/[ \t]*\].*$/, "", name)
  return tolower(name)
}
function keyOf(line,   key) {
  if (line !~ /=/ || line ~ /^[ \t]*[;#]/) return ""
  key = line
  sub(/[ \t]*=.*$/, "", key)
  sub(/^[ \t]*/, "", key)
  return tolower(key)
}
function value(line,   text) {
  text = line
  sub(/^[^=]*=[ \t]*/, "", text)
  return text
}
function inOpt(line) { return value(line) ~ /^\/opt\/pbxcollector\// }
function keys(withStatus) {
  print "; Moved from /opt/pbxcollector by the package: where this instance keeps its files."
  print "data_folder=" data
  print "state_file=" state "/pbxcollector.cursors"
  if (withStatus) print "status_file=" state "/pbxcollector.prom"
}
# The first pass: is there a [TCP Server Service], and does its status_file
# (the first one, which counts) name a place of the operator own?
FNR == NR {
  if ($0 ~ /^[ \t]*\[.*\]/) {
    section = header($0)
    if (section == "tcp server service") hasSection = 1
  } else if (section == "tcp server service" && keyOf($0) == "status_file" && !statusSeen) {
    statusSeen = 1
    customStatus = !inOpt($0)
  }
  next
}
FNR == 1 {
  section = ""
  if (!hasSection) { print "[TCP Server Service]"; keys(1); print "" }
}
/^[ \t]*\[.*\]/ {
  section = header($0)
  print
  if (section == "tcp server service" && !written) { keys(!customStatus); written = 1 }
  next
}
section == "tcp server service" && keyOf($0) == "status_file" && inOpt($0) { print "; " $0; next }
section == "forward" && keyOf($0) == "state_file" && inOpt($0) { print "; " $0; next }
{ print }
