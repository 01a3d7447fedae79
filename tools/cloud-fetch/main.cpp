// cloud-fetch: logs in to the platform, runs the full fetch and prints the
// catalogue as JSON. Lets a user check an account; tests and the demo use it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cbl/process_log.h"
#include "cloud/full_fetch.h"
#include "cloud/http_post.h"
#include "cloud/http_url.h"
#include "cloud/platform_api.h"
#include "cloud/text_codec.h"
#include "tools/cloud-fetch/catalog_json.h"

namespace {

// Usage errors, including a malformed --server address, exit with 64; a failed login with 2, a
// failed fetch with 3 and a failed flush of the JSON with 1.
constexpr int kExitUsage = 64;
constexpr int kExitLogin = 2;
constexpr int kExitFetch = 3;

int Usage() {
  std::fprintf(stderr,
               "usage: cloud-fetch --server http://HOST[:PORT] --user NAME --password PW\n"
               "                   [--remember] [--compact] [--log FILE] [--timeout-ms N]\n"
               "Logs in, fetches the whole catalogue and prints it as JSON on stdout.\n"
               "Exit status: 0 done, %d login failed, %d fetch failed, %d usage.\n",
               kExitLogin, kExitFetch, kExitUsage);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  std::string user;
  std::string password;
  std::string logPath;
  bool remember = false;
  bool pretty = true;
  long timeoutMs = cloud::kDefaultTotalTimeoutMs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A flag that needs a value but comes last has none, falls to the final else and ends in
    // Usage.
    const bool hasValue = i + 1 < argc;
    if (arg == "--server" && hasValue) {
      server = argv[++i];
    } else if (arg == "--user" && hasValue) {
      user = argv[++i];
    } else if (arg == "--password" && hasValue) {
      password = argv[++i];
    } else if (arg == "--log" && hasValue) {
      logPath = argv[++i];
    } else if (arg == "--timeout-ms" && hasValue) {
      char* end = nullptr;
      // The whole argument must be a decimal from 1 to 3600000 ms: "10s" leaves end at 's' and an
      // empty argument parses to 0, so both are refused.
      timeoutMs = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || timeoutMs < 1 || timeoutMs > 3600000) return Usage();
    } else if (arg == "--remember") {
      remember = true;
    } else if (arg == "--compact") {
      pretty = false;
    } else {
      return Usage();
    }
  }
  // Only --server and --user are required; without --password an empty password is sent.
  if (server.empty() || user.empty()) return Usage();

  LoginSession session;
  session.serverUrl = cloud::FromUtf8(server);
  std::wstring host;
  std::wstring path;
  int port = 0;
  // Only the form of the address is checked here; the host, port and path it splits out are not
  // used further.
  if (!cloud::SplitHttpUrl(session.serverUrl, host, port, path)) {
    std::fprintf(stderr, "cloud-fetch: %s is not an http:// address (http://host[:port])\n", server.c_str());
    return kExitUsage;
  }
  // Without --log no log file is set up here.
  if (!logPath.empty())
    cbl::ProcessLog().limit(logPath, cbl::CLogFileBase::kDefaultMaxSize, 4, cbl::CLogFileBase::FLAG_FILE);
  // The connect limit is the smaller of the total and the default connect timeout, so a short
  // --timeout-ms also shortens the connect.
  cloud::SetHttpTimeLimits(std::min(timeoutMs, cloud::kDefaultConnectTimeoutMs), timeoutMs);

  // Like the program, probe the server list first and ignore its result.
  cloud::GetServerList(session.serverUrl);
  const int login = cloud::UserLogin(session, cloud::FromUtf8(user), cloud::FromUtf8(password), remember);
  if (login != cloud::CALL_OK) {
    // The platform refuses a wrong user name or password with a reply that
    // carries no session, which the login reads as result 2: say so.
    const char* hint = login == cloud::CALL_MALFORMED ? " (wrong user name or password?)" : "";
    std::fprintf(stderr, "cloud-fetch: login as %s at %s failed: %s (%d)%s\n", user.c_str(), server.c_str(),
                 cloud::CallResultText(login), login, hint);
    return kExitLogin;
  }
  BoxInfoList catalogue;
  const int fetched = cloud::GetAllRealDataForUser(session, catalogue);
  // Result -1 means an unknown user type; any other non-zero result is reported as the box list
  // failing.
  if (fetched != 0) {
    std::fprintf(stderr, "cloud-fetch: fetching the catalogue failed: %s (%d)\n",
                 fetched == -1 ? "unknown user type" : "the box list could not be fetched", fetched);
    return kExitFetch;
  }
  const std::string json = cloud_fetch::CatalogToJson(catalogue, pretty);
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputc('\n', stdout);
  // A failed flush, such as on a closed pipe, turns an otherwise complete run into exit status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
