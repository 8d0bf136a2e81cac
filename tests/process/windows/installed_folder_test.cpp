// The installed folder must run as it is: the Tcl and Tk DLLs beside the agent, their script
// libraries in lib/. Tcl 8.6 on Windows looks for its library relative to the executable's
// parent folder ({exe}/../lib/tcl8.6), which is outside an installed folder, so the program
// that embeds it names the library: it sets the variable tcl_library to {folder}/lib/tcl8.6
// before Tcl_Init, loads tk86.dll from the folder, and Tk then finds lib/tk8.6 beside the Tcl
// library. The DLLs are loaded from the installed folder itself and initialised that way.
//
// The folder is the build's staging install (build/windows/staging), which every build of these
// tests refreshes from the programs just built.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/windows/wide_text.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::testing {
namespace {

namespace fs = std::filesystem;

// Only the handful of Tcl entry points this check needs, looked up by name: the test must not
// depend on the Tcl headers or link against the DLL it examines.
struct TclInterp;
using FindExecutable = void (*)(const char*);
using CreateInterp = TclInterp* (*)();
using InitInterp = int (*)(TclInterp*);
using EvalText = int (*)(TclInterp*, const char*);
using StringResult = const char* (*)(TclInterp*);
using SetVariable = const char* (*)(TclInterp*, const char*, const char*, int);
constexpr int kTclOk = 0;
constexpr int kTclGlobalOnly = 1;

fs::path installed_folder() {
  return host_program_path(HALVENOR_INSTALLED_AGENT_PATH).parent_path();
}

template <class Function>
Function entry(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

class InstalledTcl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(installed_folder() / "halvenor-agent.exe"))
        << "the build's staging install is missing: build the process_tests target";
    // The folder's own libraries must be found, not some TCL_LIBRARY of the machine.
    SetEnvironmentVariableW(L"TCL_LIBRARY", nullptr);
    SetEnvironmentVariableW(L"TK_LIBRARY", nullptr);
    tcl_ = LoadLibraryW((installed_folder() / "tcl86.dll").c_str());
    ASSERT_NE(tcl_, nullptr) << "tcl86.dll: error " << GetLastError();
    entry<FindExecutable>(tcl_, "Tcl_FindExecutable")(nullptr);
    interp_ = entry<CreateInterp>(tcl_, "Tcl_CreateInterp")();
    ASSERT_NE(interp_, nullptr);
    eval_ = entry<EvalText>(tcl_, "Tcl_Eval");
    result_ = entry<StringResult>(tcl_, "Tcl_GetStringResult");
    ASSERT_NE(eval_, nullptr);
    ASSERT_NE(result_, nullptr);
    const std::string library =
        platform::to_utf8((installed_folder() / "lib" / "tcl8.6").generic_wstring());
    ASSERT_NE(entry<SetVariable>(tcl_, "Tcl_SetVar")(interp_, "tcl_library", library.c_str(),
                                                     kTclGlobalOnly),
              nullptr);
  }

  std::string eval(const std::string& script) {
    last_code_ = eval_(interp_, script.c_str());
    return result_(interp_);
  }

  HMODULE tcl_ = nullptr;
  TclInterp* interp_ = nullptr;
  EvalText eval_ = nullptr;
  StringResult result_ = nullptr;
  int last_code_ = kTclOk;
};

TEST_F(InstalledTcl, FindsItsScriptLibraryInTheInstalledFolder) {
  const int init = entry<InitInterp>(tcl_, "Tcl_Init")(interp_);
  ASSERT_EQ(init, kTclOk) << result_(interp_);
  const std::string library = eval("file normalize [info library]");
  ASSERT_EQ(last_code_, kTclOk) << library;
  const std::string expected =
      platform::to_utf8(fs::weakly_canonical(installed_folder() / "lib" / "tcl8.6").wstring());
  EXPECT_EQ(eval("file normalize {" + expected + "}"), library);
  // init.tcl has run: the clock command's script part loads from the library.
  EXPECT_EQ(eval("clock format 0 -format %Y -gmt 1"), "1970");
}

TEST_F(InstalledTcl, LoadsTkWithItsThemesFromTheInstalledFolder) {
  if (!has_desktop()) {
    GTEST_SKIP() << "Tk needs a display under Wine (DISPLAY is not set)";
  }
  ASSERT_EQ(entry<InitInterp>(tcl_, "Tcl_Init")(interp_), kTclOk) << result_(interp_);
  // The agent loads tk86.dll from its own folder (Tk's package index expects a bin/ folder
  // that the installed folder does not have); Tk_Init then finds lib/tk8.6 beside the Tcl
  // library.
  const std::string tk_dll = platform::to_utf8((installed_folder() / "tk86.dll").generic_wstring());
  const std::string loaded = eval("load {" + tk_dll + "} Tk");
  ASSERT_EQ(last_code_, kTclOk) << loaded;
  const std::string version = eval("package provide Tk");
  EXPECT_EQ(version.rfind("8.6", 0), 0u) << version;
  const std::string tk_library = eval("file normalize $tk_library");
  EXPECT_EQ(
      tk_library,
      eval("file normalize {" +
           platform::to_utf8((installed_folder() / "lib" / "tk8.6").generic_wstring()) + "}"));
  // The themed widgets come from the Tk script library (lib/tk8.6/ttk).
  const std::string button = eval("ttk::button .probe -text Probe; winfo class .probe");
  EXPECT_EQ(button, "TButton");
  eval("destroy .");
}

}  // namespace
}  // namespace halvenor::testing
