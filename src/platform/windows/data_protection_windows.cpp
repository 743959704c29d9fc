// Passwords at rest on Windows: the current user's data-protection keys (CryptProtectData).
// The stored form is kProtectedPrefix + base64 of the protected blob.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include "platform/data_protection.h"
#include "platform/windows/win_text.h"

namespace tess {
namespace {

// Call right after the failing Win32 call, while its last-error code still describes that failure.
Error winError(const char* what) { return win::lastError(std::string("data protection: ") + what); }

class DpapiProtector : public DataProtector {
 public:
  Result<std::string> protectSecret(std::string_view plain) override {
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    // CRYPTPROTECT_UI_FORBIDDEN makes the call fail instead of showing a prompt; on failure `out`
    // holds nothing to free.
    if (!::CryptProtectData(&in, L"tessaline", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
      return winError("CryptProtectData");
    DWORD len = 0;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    std::string b64;
    // Two passes: with a null buffer `len` gets the needed size including the NUL; the second call
    // sets it to the characters written without it, so resize trims the NUL (a 4-byte blob: 9,
    // then 8).
    bool ok = ::CryptBinaryToStringA(out.pbData, out.cbData, flags, nullptr, &len);
    if (ok) {
      b64.resize(len);
      ok = ::CryptBinaryToStringA(out.pbData, out.cbData, flags, b64.data(), &len);
      b64.resize(len);
    }
    ::LocalFree(out.pbData);
    // The protected blob was freed above on both paths, so the error return leaks nothing.
    if (!ok) return winError("CryptBinaryToString");
    return std::string(kProtectedPrefix) + b64;
  }

  std::string keyLocation() const override { return "当前 Windows 用户的数据保护密钥"; }

  Result<std::string> unprotectSecret(std::string_view stored) override {
    // A value without the prefix is refused rather than decoded as base64.
    if (!isProtectedSecret(stored)) return Error("data protection: not a protected value");
    stored.remove_prefix(kProtectedPrefix.size());
    DWORD len = 0;
    // The same two-pass pattern: the first call only learns the decoded byte count, the second
    // fills `blob`.
    if (!::CryptStringToBinaryA(stored.data(), static_cast<DWORD>(stored.size()),
                                CRYPT_STRING_BASE64, nullptr, &len, nullptr, nullptr))
      return Error("data protection: damaged protected value");
    std::string blob(len, '\0');
    if (!::CryptStringToBinaryA(stored.data(), static_cast<DWORD>(stored.size()),
                                CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(blob.data()), &len,
                                nullptr, nullptr))
      return Error("data protection: damaged protected value");
    DATA_BLOB in{len, reinterpret_cast<BYTE*>(blob.data())};
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out))
      return winError("CryptUnprotectData");
    // The plaintext is copied out before the system buffer is wiped and freed.
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return plain;
  }
};

}  // namespace

// The keys belong to the Windows account; there is no key file to place.
std::shared_ptr<DataProtector> newDataProtector(const std::filesystem::path&) {
  // The path is not used.
  return std::make_shared<DpapiProtector>();
}

}  // namespace tess
