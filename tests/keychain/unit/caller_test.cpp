// VerifyCaller over a fake process tree and signing service.
#include "caller.h"
#include "fakes/CallerFakes.h"

#include <gtest/gtest.h>

namespace halvo::keychain {
namespace {

using namespace fakes;

// Checks which process trees VerifyCaller accepts. In the ready-made world the broker is process
// 100 and its parent, process 50, runs the host executable with the right signature, so the check
// passes until a test changes something. The check climbs from the broker through its parents,
// looks for the executable of the bundle that holds the broker, and then demands the broker's own
// team and the service root as identifier. The list of processes whose signature was checked shows
// where the climb ended.
const std::string kHost = CallerWorld::kHost;

bool Verify(CallerWorld& w, const std::string& serviceRoot = CallerWorld::kServiceRoot) {
    return VerifyCaller(w.codeSigning, w.processes, serviceRoot);
}

// Makes a chain self(100) -> 101 -> 102 ... with the host at the given depth
// (1 = direct parent); the process above the last one is 1.
void Chain(CallerWorld& w, int hostDepth, int length) {
    // The ready-made host and its team go first, so only the host placed in the chain can satisfy
    // the check.
    w.processes.paths.erase(50);
    w.codeSigning.teams.clear();
    pid_t child = 100;
    for (int depth = 1; depth <= length; ++depth) {
        // Depth 1 is process 101, the direct parent; each later process becomes the parent of the
        // one before it.
        pid_t pid = 100 + depth;
        w.processes.parents[child] = pid;
        w.processes.paths[pid] = depth == hostDepth ? kHost : "/bin/sh";
        // Only the host gets a team and an identifier; the shells around it stay unsigned.
        if (depth == hostDepth) {
            w.codeSigning.teams[pid] = "TEAM123456";
            w.codeSigning.identifiers[pid] = CallerWorld::kServiceRoot;
        }
        child = pid;
    }
    w.processes.parents[child] = 1;
}

TEST(VerifyCaller, HostAsParentPasses) {
    CallerWorld w;
    EXPECT_TRUE(Verify(w));
    // The signature is checked for the process whose path matches, here the parent alone.
    EXPECT_EQ(w.codeSigning.checked, std::vector<pid_t>{50});
}

TEST(VerifyCaller, LooksAtMostFourAncestorsUp) {
    for (int depth = 1; depth <= 5; ++depth) {
        CallerWorld w;
        // Six ancestors are more than the limit, so a host at depth 5 is refused because of the
        // limit and not because the chain ran out.
        Chain(w, depth, 6);
        EXPECT_EQ(Verify(w), depth <= 4) << depth;
    }
}

TEST(VerifyCaller, RefusalCases) {
    // Each row changes a world that would otherwise pass, so the named condition alone accounts
    // for the refusal.
    struct Row {
        const char* name;
        std::function<void(CallerWorld&)> change;
    } rows[] = {
        {"no team identifier", [](CallerWorld& w) { w.codeSigning.ownTeam.reset(); }},
        {"broker traced", [](CallerWorld& w) { w.processes.traced[100] = true; }},
        {"broker's tracer unknown", [](CallerWorld& w) { w.processes.unreadable.insert(100); }},
        {"host traced", [](CallerWorld& w) { w.processes.traced[50] = true; }},
        {"host started with loader variables",
         [](CallerWorld& w) { w.processes.loaderVariables[50] = true; }},
        {"host's status unreadable", [](CallerWorld& w) { w.processes.unreadable.insert(50); }},
        {"empty team identifier", [](CallerWorld& w) { w.codeSigning.ownTeam = ""; }},
        {"started by process 1", [](CallerWorld& w) { w.processes.parents[100] = 1; }},
        {"own path unreadable", [](CallerWorld& w) { w.processes.paths.erase(100); }},
        {"own path not UTF-8",
         [](CallerWorld& w) {
             // The byte 0xFF never occurs in UTF-8. The path still lies inside a bundle, so only
             // the encoding can be the cause.
             w.processes.paths[100] = "/Applications/Halvo.app/Contents/\xff/k";
         }},
        {"tool outside a bundle",
         [](CallerWorld& w) { w.processes.paths[100] = "/usr/local/bin/halvo-keychain"; }},
        {"no such bundle", [](CallerWorld& w) { w.processes.bundles.clear(); }},
        {"host signed by another team",
         [](CallerWorld& w) { w.codeSigning.teams[50] = "OTHERTEAM1"; }},
        {"host unsigned", [](CallerWorld& w) { w.codeSigning.teams.clear(); }},
        {"host signed by the team as the calendar tool",
         [](CallerWorld& w) { w.codeSigning.identifiers[50] = "org.example.halvo.calendar"; }},
        {"host signed by the team without an identifier",
         [](CallerWorld& w) { w.codeSigning.identifiers.clear(); }},
        {"ancestor gone",
         [](CallerWorld& w) {
             // The parent no longer looks like the host, so the climb has to go past it, and then
             // finds no parent to go on to.
             w.processes.paths[50] = "/bin/sh";
             w.processes.parents.erase(50);
         }},
        {"host path differs in case",
         [](CallerWorld& w) {
             // Only the "h" of "halvo.app" differs. Paths are compared exactly, even though macOS
             // volumes often ignore case.
             w.processes.paths[50] = "/Applications/halvo.app/Contents/MacOS/Halvo Brenn";
         }},
    };
    for (auto& row : rows) {
        CallerWorld w;
        row.change(w);
        EXPECT_FALSE(Verify(w)) << row.name;
    }
}

// The identifier demanded is the build's service root, not one the broker finds.
TEST(VerifyCaller, TheHostIdentifierIsTheServiceRoot) {
    CallerWorld w;
    EXPECT_FALSE(Verify(w, "org.example.other"));
    // Signing the same host with the other identifier turns both answers round, so the argument
    // alone decides which one is demanded.
    w.codeSigning.identifiers[50] = "org.example.other";
    EXPECT_TRUE(Verify(w, "org.example.other"));
    EXPECT_FALSE(Verify(w));
}

TEST(VerifyCaller, AFailedSignatureEndsTheWalk) {
    CallerWorld w;
    Chain(w, 1, 3);
    // Process 101 has the host's path but the wrong team. Process 102 would pass in full, so a
    // climb that went on after the failed signature would wrongly accept it.
    w.codeSigning.teams[101] = "OTHERTEAM1";
    w.processes.paths[102] = kHost;
    w.codeSigning.teams[102] = "TEAM123456";
    w.codeSigning.identifiers[102] = CallerWorld::kServiceRoot;
    EXPECT_FALSE(Verify(w));
    EXPECT_EQ(w.codeSigning.checked, std::vector<pid_t>{101});
}

TEST(VerifyCaller, InnermostBundleAndSymbolicLinks) {
    CallerWorld w;
    w.processes.paths[100] =
        "/Applications/Halvo.app/Contents/Frameworks/Helper.app/Contents/MacOS/halvo-keychain";
    // The broker lies inside two nested bundles, and the inner one decides: taking the outer
    // Halvo.app would give an executable that does not match the parent.
    w.processes.bundles["/Applications/Halvo.app/Contents/Frameworks/Helper.app"] =
        "/opt/link/Helper";
    w.processes.symlinks["/opt/link/Helper"] = "/opt/real/Helper";
    w.processes.paths[50] = "/other/link/Helper";
    // The bundle's executable and the parent's path are different links to /opt/real/Helper, so
    // they agree only when both sides are resolved.
    w.processes.symlinks["/other/link/Helper"] = "/opt/real/Helper";
    EXPECT_TRUE(Verify(w));
}

} // namespace
} // namespace halvo::keychain
