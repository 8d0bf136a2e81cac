#include <windows.h>

#include <dpapi.h>
#include <wincrypt.h>

#include <limits>

#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"

namespace halvenor::platform {
namespace {

// What DPAPI gives back is LocalAlloc'ed; this frees it on every path, wiping clear text first.
class LocalBlob {
 public:
  explicit LocalBlob(bool secret) : secret_(secret) {}
  LocalBlob(const LocalBlob&) = delete;
  LocalBlob& operator=(const LocalBlob&) = delete;
  ~LocalBlob() {
    if (blob.pbData != nullptr) {
      if (secret_) {
        SecureZeroMemory(blob.pbData, blob.cbData);
      }
      LocalFree(blob.pbData);
    }
  }
  std::string bytes() const {
    return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  }

  DATA_BLOB blob{};

 private:
  bool secret_;
};

// DATA_BLOB counts in DWORD. DPAPI reads the input only; the cast drops a const it never uses,
// and an empty input still gets a valid pointer.
bool input_blob(std::string_view bytes, DATA_BLOB& blob) {
  if (bytes.size() > std::numeric_limits<DWORD>::max()) {
    return false;
  }
  static const char nothing = 0;
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.empty() ? &nothing : bytes.data()));
  return true;
}

}  // namespace

Result<std::string> WindowsSecretProtector::protect(std::string_view clear_bytes) {
  using R = Result<std::string>;
  DATA_BLOB input{};
  if (!input_blob(clear_bytes, input)) {
    return R::failure("cannot protect data: it is too large");
  }
  LocalBlob output(false);
  if (!CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &output.blob)) {
    return R::failure("cannot protect data: " + win32_error_text(GetLastError()));
  }
  return R::success(output.bytes());
}

Result<std::string> WindowsSecretProtector::unprotect(std::string_view blob) {
  using R = Result<std::string>;
  DATA_BLOB input{};
  if (!input_blob(blob, input)) {
    return R::failure("cannot unprotect data: it is too large");
  }
  LocalBlob output(true);
  if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &output.blob)) {
    // A damaged blob, or one made by another account or on another machine.
    return R::failure("cannot unprotect data: " + win32_error_text(GetLastError()));
  }
  return R::success(output.bytes());
}

}  // namespace halvenor::platform
