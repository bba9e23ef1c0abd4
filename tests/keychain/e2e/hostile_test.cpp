// Attacks on the built broker by a program of the same user, each run as that
// program would run it: a faked process table, loader variables, a debugger,
// a core dump, closed standard descriptors.
#include "caller_replies.h"
#include "support/running_host.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo::test {
namespace {

namespace fs = std::filesystem;

#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The attacker's script, run as an unprivileged user in a user and mount
// namespace of its own: it covers its own entry of the process table (or the
// whole of /proc) with one that shows the host, then starts the genuine
// broker as its child.
constexpr const char* kFakeProcessTable = R"sh(
host=$1 broker=$2 how=$3
case $how in
parent)
  # Everything else the entry held, as it was.
  saved=$(mktemp -d) || exit 90
  for f in stat status environ; do cat /proc/$$/$f >"$saved/$f"; done
  mount -t tmpfs fake /proc/$$ || exit 90
  cp "$saved"/* /proc/$$/
  ln -s "$host" /proc/$$/exe
  "$broker"
  ;;
all)
  mount -t tmpfs fake /proc || exit 90
  mkdir /proc/self /proc/$$
  ln -s "$broker" /proc/self/exe
  ln -s "$host" /proc/$$/exe
  # The broker's own entry, made by the process that becomes the broker.
  sh -c 'mkdir /proc/$$ && ln -s "$1" /proc/$$/exe && exec "$1"' sh "$broker"
  ;;
other)
  # A genuine host, idle until this script ends, whose real entry is
  # mounted over the attacker's.
  dir=$(mktemp -d) && mkfifo "$dir/hold" || exit 90
  "$host" /bin/true <"$dir/hold" 2>/dev/null &
  decoy=$!
  exec 3>"$dir/hold"
  n=0
  until [ "$(readlink /proc/$decoy/exe)" = "$host" ]; do
    n=$((n + 1)); [ $n -lt 500 ] || exit 91; sleep 0.01
  done
  mount --bind /proc/$decoy /proc/$$ || exit 90
  "$broker"
  ;;
esac
)sh";

TEST(HostileCaller, AFakedProcessTableIsNotBelieved) {
    std::vector<std::string> unshare{"/usr/bin/unshare", "--user",        "--map-root-user",
                                     "--mount",          "--propagation", "private"};
    std::vector<std::string> probe = unshare;
    probe.push_back("/bin/true");
    ProcessResult allowed = runProcess(probe, {{"PATH", "/usr/bin:/bin"}});
    if (allowed.status != 0) GTEST_SKIP() << "no user namespaces here: " << allowed.err;

    SignedHost host;
    // The host's path as the kernel shows it, links resolved.
    std::string hostPath = fs::canonical(host.host()).string();
    // What the script makes with mktemp goes with the test.
    TempDir scratch;
    for (std::string how : {"parent", "all", "other"}) {
        std::vector<std::string> argv = unshare;
        argv.insert(argv.end(), {"/bin/sh", "-c", kFakeProcessTable, "sh", hostPath,
                                 host.broker().string(), how});
        std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                               {"TMPDIR", scratch.path().string()}};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env[name] = value;
        ProcessResult r = runProcess(argv, env, kRequest);
        ASSERT_NE(r.status, 90) << how << ": the fixture could not mount: " << r.err;
        ASSERT_NE(r.status, 91) << how << ": the decoy host did not start";
        EXPECT_NE(r.out, kServed) << how;
        // A sanitizer's runtime cannot start without the real /proc.
        if (kSanitized && how == "all") continue;
        EXPECT_EQ(r.out, kDenied) << how << "\n" << r.err;
        EXPECT_EQ(r.status, 3) << how;
    }
}

// A library the test itself has loaded: harmless to load again anywhere.
std::string LoadedLibrary(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        auto at = line.find('/');
        if (at != std::string::npos && line.ends_with("/" + name)) return line.substr(at);
    }
    return {};
}

TEST(HostileCaller, AHostStartedWithLoaderVariablesIsRefused) {
    std::string library = LoadedLibrary("libm.so.6");
    ASSERT_FALSE(library.empty());
    SignedHost host;
    // A sanitizer runtime must otherwise come first among the loaded libraries.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += ":verify_asan_link_order=0";
    struct Row {
        std::string name, value;
        bool served;
    } rows[] = {
        {"LD_PRELOAD", library, false},
        {"LD_AUDIT", library, false},
        {"LD_LIBRARY_PATH", "/nonexistent", false},
        {"LD_PRELOAD", "", true},
    };
    for (const auto& row : rows) {
        HostRun run;
        run.request = kRequest;
        run.env = {{row.name, row.value}, {"ASAN_OPTIONS", asan}};
        HostResult r = host.run(run);
        std::string what = row.name + "=" + row.value;
        // The loader may say on standard error that an audit library has no
        // audit interface; the reply is what counts.
        EXPECT_EQ(r.out, row.served ? kServed : kDenied) << what;
        EXPECT_EQ(r.status, row.served ? 2 : 3) << what;
    }
}

TEST(HostileProcess, ABrokerStartedUnderADebuggerRefuses) {
    SignedHost host;
    HostRun run;
    run.request = kRequest;
    run.between = {Between{SignedHost::relay(), false, true}};
    // LeakSanitizer cannot stop a traced process's threads at its exit.
    run.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    ExpectDenied(host.run(run));
}

TEST(HostileProcess, ADebuggerCannotAttachToAWaitingBroker) {
    SignedHost host;
    HostRun run;
    run.request = R"({"v":1,"op":"get",)";
    // Host and broker run as any program of the user does, and so does the debugger.
    RunningHost running(host, run, {}, true);
    pid_t broker = running.brokerPid();
    ASSERT_GT(broker, 0);
    ASSERT_TRUE(running.inputTaken());

    pid_t debugger = fork();
    ASSERT_GE(debugger, 0);
    if (debugger == 0) {
        if (!BecomeOrdinary()) _exit(126);
        if (ptrace(PTRACE_ATTACH, broker, nullptr, nullptr) == 0) _exit(0);
        _exit(errno == EPERM ? 1 : 2);
    }
    int status = 0;
    waitpid(debugger, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1) << "0: attached; 2: another error";
    kill(broker, SIGCONT); // had it attached, its stop would outlive it

    running.write(R"("service":"org.example.halvo.brenn","account":"a"})");
    HostResult r = running.finish();
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(HostileProcess, ACrashLeavesNoCoreFileWithTheRequest) {
    SignedHost host;
    TempDir cwd;
    // The attacker lets every child dump as much as it likes.
    rlimit before{};
    getrlimit(RLIMIT_CORE, &before);
    rlimit unlimited{before.rlim_max, before.rlim_max};
    setrlimit(RLIMIT_CORE, &unlimited);

    const std::string marker = "c2VjcmV0LW1hcmtlci0xNzQy"; // Base64 of the secret
    HostRun run;
    run.request = R"({"v":1,"op":"set","service":"org.example.halvo.brenn","account":"a",)"
                  R"("secret_b64":")" +
                  marker + "\"";
    RunningHost running(host, run, cwd.path());
    setrlimit(RLIMIT_CORE, &before);
    pid_t broker = running.brokerPid();
    ASSERT_GT(broker, 0);
    ASSERT_TRUE(running.inputTaken());

    std::string limits = ReadFile("/proc/" + std::to_string(broker) + "/limits");
    auto line = limits.find("Max core file size");
    ASSERT_NE(line, std::string::npos);
    std::istringstream fields(limits.substr(line + 18));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0");

    kill(broker, SIGABRT);
    HostResult r = running.finish();
    EXPECT_EQ(r.status, 128 + SIGABRT);
    for (const auto& entry : fs::recursive_directory_iterator(cwd.path())) {
        std::string bytes = ReadFile(entry.path());
        EXPECT_EQ(bytes.find(marker), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find("secret-marker"), std::string::npos) << entry.path();
    }
}

TEST(HostileProcess, ClosedStandardDescriptorsAreOpenedOnDevNull) {
    SignedHost host;
    {
        // Standard output closed: nothing the broker opens may become it.
        HostRun run;
        run.request = kRequest;
        run.closedDescriptors = {1};
        RunningHost running(host, run);
        pid_t broker = running.brokerPid();
        ASSERT_GT(broker, 0);
        ASSERT_TRUE(running.inputTaken());
        // Only a privileged test may look at a broker's descriptors at all.
        std::error_code denied;
        fs::path out = fs::read_symlink("/proc/" + std::to_string(broker) + "/fd/1", denied);
        if (denied != std::errc::permission_denied) {
            EXPECT_EQ(out, "/dev/null") << denied.message();
        }
        HostResult r = running.finish();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
    }
    // All three closed: an empty request, answered into /dev/null.
    HostRun run;
    run.request = kRequest;
    run.closedDescriptors = {0, 1, 2};
    HostResult r = host.run(run);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
}

} // namespace
} // namespace halvo::test
