/*
 * Replaces a file's access list, leaving owner and group alone, by parsing a fixed SDDL text into
 * a descriptor and setting that descriptor's list on the path.
 */
#include "platform/windows/file_access.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "platform/windows/system_error.hpp"

namespace pbx::platform::windows {
namespace {

// Full access for SYSTEM and the built-in Administrators, "P": protected, so
// that the folder's entries (Users may read, say) are not inherited.
constexpr wchar_t kSystemAndAdministrators[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

struct LocalFreeDeleter {
  void operator()(void* memory) const noexcept { LocalFree(memory); }
};

}  // namespace

std::string RestrictToSystemAndAdministrators(const std::wstring& path) noexcept {
  try {
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSystemAndAdministrators,
                                                              SDDL_REVISION_1, &made, nullptr)) {
      return "ConvertStringSecurityDescriptorToSecurityDescriptorW: " + SystemText(GetLastError());
    }
    // The list taken below points into this descriptor, so the descriptor must live until
    // SetNamedSecurityInfoW has returned.
    const std::unique_ptr<void, LocalFreeDeleter> descriptor(made);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &list, &defaulted) || !present)
      return "GetSecurityDescriptorDacl: " + SystemText(GetLastError());
    // This call returns its error code instead of setting the last error. The PROTECTED flag is
    // what cuts the file off from its folder's inherited entries.
    const DWORD status =
        SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, list, nullptr);
    if (status != ERROR_SUCCESS)
      return "SetNamedSecurityInfoW: " + SystemText(status);
    return {};
  } catch (...) {
    // Short enough for the string's internal buffer, so returning it needs no memory.
    return "out of memory";
  }
}

}  // namespace pbx::platform::windows
