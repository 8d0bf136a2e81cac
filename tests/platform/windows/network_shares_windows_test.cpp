// The Windows network shares: mapped drives read back from the user's registry as a test writes
// them, letters refused before the registry is asked, and connections that fail without their
// password in the text.

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"

namespace halvenor::platform {
namespace {

// HKEY_CURRENT_USER\Network\{name}, removed again when the object goes (with whatever was in it
// before the test: the test prefix maps no drives).
class NetworkKey {
 public:
  // The key is cleared before use too, so values left by a run that died before its destructor
  // cannot decide a case. path_ is initialised before this body runs, which remove() depends on.
  explicit NetworkKey(std::wstring name) : path_(L"Network\\" + std::move(name)) { remove(); }
  ~NetworkKey() { remove(); }
  // Two objects with one path would delete the same key, the first to go taking it from under the
  // other.
  NetworkKey(const NetworkKey&) = delete;
  NetworkKey& operator=(const NetworkKey&) = delete;

  // RegSetKeyValueW creates the key if it is absent, so a NetworkKey that is merely constructed
  // leaves no key behind. A failed ASSERT here returns from this helper alone; the test that
  // called it goes on.
  void set(const wchar_t* value_name, DWORD type, const void* data, DWORD size) {
    const LSTATUS status =
        RegSetKeyValueW(HKEY_CURRENT_USER, path_.c_str(), value_name, type, data, size);
    ASSERT_EQ(status, ERROR_SUCCESS) << win32_error_text(static_cast<DWORD>(status));
  }
  // The registry counts a text in bytes and with its terminating null: the 12 characters of
  // \\nas\family are stored as 13 * 2 = 26 bytes.
  void set_text(DWORD type, const std::wstring& text) {
    set(L"RemotePath", type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }

 private:
  // The result is ignored because a key that does not exist is the ordinary case for the
  // constructor.
  void remove() { RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str()); }
  std::wstring path_;
};

class NetworkSharesWindowsTest : public ::testing::Test {
 protected:
  WindowsNetworkShares shares;
};

TEST_F(NetworkSharesWindowsTest, TheMappedDrivesRemotePathIsReadAsItStands) {
  struct Case {
    const char* name;
    char letter;
    DWORD type;
    std::wstring stored;
    std::string read;
  };
  // 13 + 1000 = 1013 characters, 2028 bytes in the registry with the terminator.
  const std::wstring long_path = L"\\\\nas\\family\\" + std::wstring(1000, L'x');
  const Case cases[] = {
      {"plain", 'Q', REG_SZ, L"\\\\nas\\family", "\\\\nas\\family"},
      {"lower-case letter", 'q', REG_SZ, L"\\\\nas\\family", "\\\\nas\\family"},
      // The mapping's own text: not expanded with this process's variables.
      {"expandable", 'Q', REG_EXPAND_SZ, L"\\\\%COMPUTERNAME%\\share", "\\\\%COMPUTERNAME%\\share"},
      {"outside ASCII", 'Q', REG_SZ, L"\\\\nas\\\u5BB6\u5EAD\u7167\u7247",
       "\\\\nas\\\xE5\xAE\xB6\xE5\xBA\xAD\xE7\x85\xA7\xE7\x89\x87"},
      // Longer than the first buffer the read offers.
      {"long", 'Q', REG_SZ, long_path, to_utf8(long_path)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is named Q for the letter 'q' as well. Registry names ignore case, so that case
    // shows that a lower-case letter is accepted, not which case is looked up.
    NetworkKey key(L"Q");
    key.set_text(c.type, c.stored);
    const Result<std::string> remote = shares.mapped_drive_remote_path(c.letter);
    ASSERT_TRUE(remote.ok()) << remote.error();
    EXPECT_EQ(remote.value(), c.read);
  }
}

TEST_F(NetworkSharesWindowsTest, ADriveWithoutAReadableRemotePathIsAFailureWithTheSystemsReason) {
  // The message names the key in upper case, also when the caller asks for 'j' as the first block
  // does.
  const std::string where = "cannot read HKEY_CURRENT_USER\\Network\\J RemotePath: ";
  {
    // Nothing is written here: the constructor has removed the key, so the whole key is missing.
    NetworkKey absent(L"J");
    const Result<std::string> remote = shares.mapped_drive_remote_path('j');
    ASSERT_FALSE(remote.ok());
    EXPECT_EQ(remote.error(), where + win32_error_text(ERROR_FILE_NOT_FOUND));
  }
  {
    // The key exists but holds another value. The expected reason is the same as for a missing
    // key.
    NetworkKey without_value(L"J");
    const DWORD type = 1;
    without_value.set(L"ConnectionType", REG_DWORD, &type, sizeof type);
    const Result<std::string> remote = shares.mapped_drive_remote_path('J');
    ASSERT_FALSE(remote.ok());
    EXPECT_EQ(remote.error(), where + win32_error_text(ERROR_FILE_NOT_FOUND));
  }
  {
    // The value has the right name but is a number, so the reason must be its type and not its
    // absence.
    NetworkKey number(L"J");
    const DWORD value = 42;
    number.set(L"RemotePath", REG_DWORD, &value, sizeof value);
    const Result<std::string> remote = shares.mapped_drive_remote_path('J');
    ASSERT_FALSE(remote.ok());
    EXPECT_EQ(remote.error(), where + win32_error_text(ERROR_UNSUPPORTED_TYPE));
  }
}

TEST_F(NetworkSharesWindowsTest, ACharacterThatIsNoDriveLetterIsRefusedBeforeTheRegistryIsAsked) {
  struct Case {
    char character;
    // How the message shows the character: printable ones in single quotes, the others, the space
    // among them, as a byte in hex.
    std::string shown;
  };
  // The neighbours of the letters in ASCII, a digit, and bytes that are no character at all.
  const Case cases[] = {
      {'@', "'@'"},       {'[', "'['"},          {'`', "'`'"},
      {'{', "'{'"},       {'1', "'1'"},          {'\0', "byte 0x00"},
      {' ', "byte 0x20"}, {'\xC4', "byte 0xC4"}, {'\x7F', "byte 0x7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // A key of that name holds a remote path, which a read that asked the registry would find.
    std::optional<NetworkKey> planted;
    // Holds for '@', '[', '`', '{' and '1'. Where char is signed, '\xC4' is -60 and fails the
    // first comparison; where it is unsigned, it is 196 and fails the second.
    if (c.character > ' ' && c.character < 0x7F) {
      planted.emplace(std::wstring(1, static_cast<wchar_t>(c.character)));
      planted->set_text(REG_SZ, L"\\\\planted\\share");
    }
    const Result<std::string> remote = shares.mapped_drive_remote_path(c.character);
    ASSERT_FALSE(remote.ok()) << remote.value();
    EXPECT_EQ(remote.error(), "not a drive letter: " + c.shown);
  }
}

TEST_F(NetworkSharesWindowsTest, AConnectionThatFailsSaysWhichShareAndNeverThePassword) {
  const std::string password = "Pa55-w0rd-never-in-a-text";
  // The .invalid domain is reserved and does not resolve, so the connection fails without any
  // server. The folder lies two levels below the share, and the message must name the share alone.
  const std::string folder = "\\\\halvenor-no-such-host.invalid\\updates\\halvenor\\2.0";
  const std::string share = "\\\\halvenor-no-such-host.invalid\\updates";
  struct Case {
    const char* name;
    std::optional<ShareLogin> login;
    std::string prefix;
  };
  const Case cases[] = {
      {"the session's credentials", std::nullopt, "cannot connect " + share + ": "},
      {"a login", ShareLogin{"kid", password}, "cannot connect " + share + " as kid: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> connected = shares.connect(folder, c.login);
    ASSERT_FALSE(connected.ok());
    // rfind from position 0 can match at the start alone, so this asks whether the text begins
    // with the prefix. The reason after it depends on the system and is checked just for being
    // there.
    EXPECT_EQ(connected.error().rfind(c.prefix, 0), 0u) << connected.error();
    EXPECT_GT(connected.error().size(), c.prefix.size()) << "no reason given";
    EXPECT_EQ(connected.error().find(password), std::string::npos) << connected.error();
  }
}

TEST_F(NetworkSharesWindowsTest, AFolderThatIsOnNoShareIsRefused) {
  for (const char* folder : {"C:\\updates", "\\\\nas", "\\\\?\\C:\\updates", ""}) {
    const std::string unc = folder;
    const Result<void> connected = shares.connect(unc, ShareLogin{"kid", "secret"});
    ASSERT_FALSE(connected.ok()) << unc;
    // The refused text is repeated whole, and the login's user is left out, unlike in a connection
    // that was tried and failed.
    EXPECT_EQ(connected.error(),
              "cannot connect " + unc + ": not a network folder of the form \\\\host\\share");
  }
}

}  // namespace
}  // namespace halvenor::platform
