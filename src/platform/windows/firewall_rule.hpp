#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pbx::platform::windows {

/// One command-line word as CommandLineToArgvW and the C runtime read it back:
/// quoted when it holds a space, a tab or a quote or is empty, with its quotes
/// and the backslashes before them escaped.
std::wstring QuotedArgument(std::wstring_view word);

/// Adds an inbound Windows Firewall rule, named after the service, that allows
/// the program `exe` on every port: a changed port needs no new rule. Runs
/// `netsh advfirewall firewall add rule` with its arguments as one array (no
/// shell), and waits for it a bounded time. Returns the reason on failure, an
/// empty text on success; never throws.
std::string AddFirewallRule(const std::wstring& exe) noexcept;

/// Deletes the rule AddFirewallRule made for `exe`; the same as to failures.
std::string DeleteFirewallRule(const std::wstring& exe) noexcept;

}  // namespace pbx::platform::windows
