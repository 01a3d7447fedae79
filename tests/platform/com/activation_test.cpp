// Activation inside one process: apartments, class registration, the server
// process count, the caller's identity, and the server registry file.
#include "platform/com/activation.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/com/call_context.h"
#include "platform/com/server_registry.h"
#include "platform/com/user_dirs.h"
#include "platform/lightopc/client_connection.h"
#include "test_server.h"

namespace {

using namespace opctest;

TEST(Activation, InitialisationIsPerThreadAndKeepsItsMode) {
  // Runs on a fresh thread, so the apartment state of the test's main thread is untouched.
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // A repeat in the same mode returns S_FALSE but still counts, so two CoUninitialize calls are
    // needed below before the thread is fully uninitialised.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    // A different mode is refused while the thread is initialised.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    // A flag value outside the known modes is refused outright.
    EXPECT_EQ(CoInitializeEx(nullptr, 0x7), E_INVALIDARG);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK) << "fully uninitialised: a new mode";
    CoUninitialize();
  }).join();
}

TEST(Activation, RegistrationNeedsInitialisationAndIsUnique) {
  TempEnvironment env;
  TestServer server;
  DWORD cookie = 0;
  // A thread that never called CoInitializeEx cannot register a class object.
  std::thread([&] {
    EXPECT_EQ(CoRegisterClassObject(kTestClsid, &server, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              CO_E_NOTINITIALIZED);
  }).join();
  ASSERT_EQ(server.Register(CLSCTX_INPROC_SERVER), S_OK);
  // server.Register already registered kTestClsid, so a second registration of the same class is
  // refused.
  EXPECT_EQ(CoRegisterClassObject(kTestClsid, &server, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            CO_E_OBJISREG);
  // An unknown registration flag value and a null factory are both refused as invalid arguments.
  EXPECT_EQ(CoRegisterClassObject(kTestClsid, &server, CLSCTX_INPROC_SERVER, 8, &cookie), E_INVALIDARG);
  EXPECT_EQ(CoRegisterClassObject(kTestClsid, nullptr, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            E_INVALIDARG);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(kTestClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  factory->Release();
  void* out = nullptr;
  const CLSID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCClient, &out), REGDB_E_CLASSNOTREG);
  // A class registered only in-process is not found for a local-server request.
  EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCClient, &out), REGDB_E_CLASSNOTREG)
      << "objects in other processes are reached through a connection";
  struct stat info;
  // In-process registration creates no socket folder under the runtime directory.
  EXPECT_NE(stat((env.runtimeDir() + "/opc").c_str(), &info), 0) << "in-process only: no socket";

  server.Revoke();
  EXPECT_EQ(CoCreateInstance(kTestClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCClient, &out), REGDB_E_CLASSNOTREG);
  // A cookie that was never issued is refused.
  EXPECT_EQ(CoRevokeClassObject(12345), E_INVALIDARG);
}

TEST(Activation, SingleUseClassServesOneActivation) {
  // The first pass activates in-process and the second through the socket. Each pass builds its
  // own environment and server, so the second pass starts unregistered.
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "in-process");
    TempEnvironment env;
    TestServer server;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD cookie = 0;
    // With REGCLS_SINGLEUSE the class object serves one activation. The second request on either
    // path then fails as if the class were not registered.
    ASSERT_EQ(CoRegisterClassObject(kTestClsid, &server, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE,
                                    &cookie),
              S_OK);
    IOPCClient* first = nullptr;
    IOPCClient* second = nullptr;
    HRESULT hr;
    if (local) {
      ASSERT_EQ(loClientConnect(kTestClsid, &first, nullptr), S_OK);
      hr = loClientConnect(kTestClsid, &second, nullptr);
    } else {
      ASSERT_EQ(
          CoCreateInstance(kTestClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCClient, reinterpret_cast<void**>(&first)),
          S_OK);
      hr = CoCreateInstance(kTestClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCClient,
                            reinterpret_cast<void**>(&second));
    }
    EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
    EXPECT_EQ(second, nullptr);
    OpcServerStatus status;
    EXPECT_EQ(first->GetStatus(&status), S_OK);
    first->Release();
    // Revoking by cookie after the one activation, so the next pass can register again.
    CoRevokeClassObject(cookie);
  }
}

TEST(Activation, UnloadingTheModuleStopsItsSocketThreads) {
  TempEnvironment env;
  const std::string module = std::string(TAGWELL_BIN_DIR) + "/libopc_activation_module.so";
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  // The module exports RegisterModuleClass with C linkage, so it is looked up by its plain name.
  auto registerClass = reinterpret_cast<int (*)(const CLSID*)>(dlsym(handle, "RegisterModuleClass"));
  ASSERT_NE(registerClass, nullptr);
  ASSERT_EQ(registerClass(&kTestClsid), S_OK);
  // The socket path is the runtime folder, then opc, then the CLSID as text with .sock appended.
  const std::string socket = env.runtimeDir() + "/opc/" + platform::com::GuidToString(kTestClsid) + ".sock";
  struct stat info;
  ASSERT_EQ(stat(socket.c_str(), &info), 0);
  // Unloading the module must stop its socket threads and remove the socket file.
  dlclose(handle);
  EXPECT_NE(stat(socket.c_str(), &info), 0) << "the socket goes with the module";
  // A socket thread left behind would wake within a second, in unmapped code.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  IOPCClient* client = nullptr;
  // After the unload, clients cannot find the class either.
  EXPECT_EQ(loClientConnect(kTestClsid, &client, nullptr), REGDB_E_CLASSNOTREG);
}

TEST(Activation, ServerProcessCountReturnsTheNewCount) {
  // The count may not start at zero, so each check is relative to base, which is the count after
  // this first AddRef. With base 1: AddRef gives 2, then Release gives 1 and 0. The loop's one
  // Release stays at 0, and the final Release returns 0.
  ULONG base = CoAddRefServerProcess();
  EXPECT_EQ(CoAddRefServerProcess(), base + 1);
  EXPECT_EQ(CoReleaseServerProcess(), base);
  EXPECT_EQ(CoReleaseServerProcess(), base - 1);
  for (ULONG i = 0; i < base; ++i) CoReleaseServerProcess();
  EXPECT_EQ(CoReleaseServerProcess(), 0u) << "never below zero";
}

TEST(Activation, ClientBlanketNamesTheCallersUser) {
  // privs and level start non-null and nonzero, so the failing call is seen to clear them.
  void* privs = reinterpret_cast<void*>(1);
  DWORD level = 7;
  EXPECT_EQ(CoQueryClientBlanket(nullptr, nullptr, nullptr, &level, nullptr, &privs, nullptr), RPC_E_CALL_COMPLETE);
  EXPECT_EQ(privs, nullptr);
  EXPECT_EQ(level, 0u);
  {
    // ScopedClientCall sets a call context with a user name for this thread until the block ends.
    // The blanket's privileges output then points at that wide-string name.
    platform::com::detail::ScopedClientCall call(L"alice");
    ASSERT_EQ(CoQueryClientBlanket(nullptr, nullptr, nullptr, nullptr, nullptr, &privs, nullptr), S_OK);
    EXPECT_STREQ(static_cast<const wchar_t*>(privs), L"alice");
    std::thread([] {
      void* elsewhere = nullptr;
      EXPECT_EQ(CoQueryClientBlanket(nullptr, nullptr, nullptr, nullptr, nullptr, &elsewhere, nullptr),
                RPC_E_CALL_COMPLETE)
          << "the call context belongs to its thread";
    }).join();
  }
  // Once the scope has ended, there is no call context again.
  EXPECT_EQ(CoQueryClientBlanket(nullptr, nullptr, nullptr, nullptr, nullptr, &privs, nullptr), RPC_E_CALL_COMPLETE);
}

TEST(ServerRegistry, RegistersReplacesFindsAndRemoves) {
  TempEnvironment env;
  // The registry file lies under the data folder of the temporary environment.
  EXPECT_EQ(platform::com::ServerRegistryPath(), env.path() + "/data/opc/servers.ini");
  EXPECT_TRUE(platform::com::ListServers().empty()) << "a missing file holds no servers";
  ASSERT_EQ(loServerRegister(&kTestClsid, "A.SERVER", "first", "/lib/a.so", 0), 0);
  const CLSID other = {0x11111111, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  ASSERT_EQ(loServerRegister(&other, "B.SERVER", "second", "/lib/b.so", 0), 0);
  // Registering an existing ProgID replaces its whole entry, CLSID included, so there are still
  // two entries.
  ASSERT_EQ(loServerRegister(&other, "A.SERVER", "replaced", "/lib/c.so", 0), 0);
  std::vector<platform::com::ServerEntry> servers = platform::com::ListServers();
  ASSERT_EQ(servers.size(), 2u);
  platform::com::ServerEntry found;
  ASSERT_EQ(platform::com::FindServer("A.SERVER", &found), S_OK);
  EXPECT_TRUE(IsEqualGUID(found.clsid, other));
  EXPECT_EQ(found.description, "replaced");
  EXPECT_EQ(found.modulePath, "/lib/c.so");
  EXPECT_EQ(platform::com::FindServer("a.server", &found), REGDB_E_CLASSNOTREG) << "ProgIDs are case-sensitive";

  // A last argument of 1 removes the entry, leaving one. Removing it again reports S_FALSE,
  // meaning there was nothing to remove.
  EXPECT_EQ(loServerRegister(&other, "B.SERVER", nullptr, nullptr, 1), 0);
  EXPECT_EQ(platform::com::ListServers().size(), 1u);
  EXPECT_EQ(platform::com::UnregisterServer("B.SERVER"), S_FALSE);
  // ProgIDs that are empty, hold a bracket or a line break, or start with a space are refused.
  for (const char* bad : {"", "X]Y", "LINE\nBREAK", " PADDED"}) {
    EXPECT_EQ(loServerRegister(&other, bad, "d", "/m", 0), E_INVALIDARG) << bad;
  }
  platform::com::ServerEntry broken;
  broken.progId = "C.SERVER";
  broken.description = "two\nlines";
  // Values are checked too: a description with a line break is refused.
  EXPECT_EQ(platform::com::RegisterServer(broken), E_INVALIDARG);
}

TEST(ServerRegistry, MalformedEntriesAreSkipped) {
  TempEnvironment env;
  std::string folder = env.path() + "/data/opc";
  ASSERT_TRUE(platform::com::MakeFolders(folder, 0700));
  // Only [GOOD] survives. Junk before any section, a comment, a section without a clsid, one with
  // an unparsable clsid, an empty name and an overlong line are all skipped. Keys and values are
  // trimmed, and the lowercase GUID still equals kTestClsid.
  std::ofstream(folder + "/servers.ini") << "junk before any section\n"
                                         << "[NO.CLSID]\ndescription=x\n"
                                         << "[BAD.CLSID]\nclsid={nonsense}\n"
                                         << "[]\nclsid={3F1D8A52-44C0-4B7E-8D2A-610C9E5B7710}\n"
                                         << "; a comment\n"
                                         << "[GOOD]\n  clsid = {3f1d8a52-44c0-4b7e-8d2a-610c9e5b7710}  \nmodule=/x\n"
                                         << std::string(10000, 'x') << "\n";
  std::vector<platform::com::ServerEntry> servers = platform::com::ListServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].progId, "GOOD");
  EXPECT_TRUE(IsEqualGUID(servers[0].clsid, kTestClsid));
  EXPECT_EQ(servers[0].modulePath, "/x");
}

TEST(ServerRegistry, AFileTooLargeToReadIsLeftAlone) {
  TempEnvironment env;
  std::string folder = env.path() + "/data/opc";
  ASSERT_TRUE(platform::com::MakeFolders(folder, 0700));
  const std::string path = folder + "/servers.ini";
  // The comment line of over a MiB makes the file larger than the registry will read.
  std::ofstream(path) << "[GOOD]\nclsid={3f1d8a52-44c0-4b7e-8d2a-610c9e5b7710}\n"
                      << "; " << std::string(1 << 20, 'x') << "\n";
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // Both writes fail with E_FAIL instead of rewriting the file from a partial read. The unchanged
  // size below shows the file was not touched.
  EXPECT_EQ(loServerRegister(&kTestClsid, "A.SERVER", "first", "/lib/a.so", 0), E_FAIL);
  EXPECT_EQ(platform::com::UnregisterServer("GOOD"), E_FAIL);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size) << "what the file holds is not thrown away";
}

TEST(UserDirs, DefaultsWithoutXdgVariables) {
  TempEnvironment env;
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_RUNTIME_DIR");
  const char* home = std::getenv("HOME");
  std::string savedHome = home ? home : "";
  setenv("HOME", env.path().c_str(), 1);
  // Without XDG_DATA_HOME, the data folder is HOME/.local/share.
  EXPECT_EQ(platform::com::UserDataFolder(), env.path() + "/.local/share");
  // Without XDG_RUNTIME_DIR, the runtime folder is a mode 0700 folder in /tmp named by the
  // effective uid. For uid 1000 that is /tmp/opc-runtime-1000.
  const std::string expected = "/tmp/opc-runtime-" + std::to_string(geteuid());
  struct stat info;
  // The test notes whether the folder existed, so at the end it removes only a folder this test
  // caused.
  const bool existed = stat(expected.c_str(), &info) == 0;
  std::string runtime = platform::com::UserRuntimeFolder();
  EXPECT_EQ(runtime, expected);
  ASSERT_EQ(stat(runtime.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, geteuid());
  // A shared folder others may enter, or that another user made first, is
  // not used: a private one in the home folder serves instead.
  const std::string fallback = env.path() + "/.opc-runtime";
  chmod(expected.c_str(), 0755);
  EXPECT_EQ(platform::com::UserRuntimeFolder(), fallback);
  ASSERT_EQ(stat(fallback.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  chmod(expected.c_str(), 0700);
  // Only root can hand the folder to another owner, so this check runs only as root.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(expected.c_str(), 65534, 65534), 0);
    EXPECT_EQ(platform::com::UserRuntimeFolder(), fallback);
    ASSERT_EQ(chown(expected.c_str(), 0, 0), 0);
  }
  // The fallback gets the same checks.
  chmod(fallback.c_str(), 0755);
  chmod(expected.c_str(), 0755);
  // When the /tmp folder and the fallback are both open to others, no runtime folder is returned.
  EXPECT_EQ(platform::com::UserRuntimeFolder(), "");
  chmod(expected.c_str(), 0700);
  if (!existed) rmdir(expected.c_str());
  // HOME is restored, or unset if it was unset before, so later tests see the original
  // environment.
  if (savedHome.empty()) {
    unsetenv("HOME");
  } else {
    setenv("HOME", savedHome.c_str(), 1);
  }
}

}  // namespace
