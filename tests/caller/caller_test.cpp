// The caller check over a fake process tree and signing service, run as the
// broker runs it (on itself) and as the key service does (on the broker).
#include "caller/Caller.h"
#include "fakes/caller_fakes.h"

#include <functional>
#include <gtest/gtest.h>

namespace halvo::caller {
namespace {

using keychain::fakes::CallerWorld;

const std::string kHost = CallerWorld::kHost;
constexpr pid_t kBroker = 100;
constexpr pid_t kService = 7;

// Who runs the check. The process checked is the broker either way; only the fake's idea of its
// own process differs.
enum class Checker { Broker, Service };

const char* Name(Checker checker) {
    return checker == Checker::Broker ? "the broker on itself" : "the service on the broker";
}

// For the service, sets the world's own process to 7; for the broker, leaves it as CallerWorld
// made it. The change stays in the world, so a world is used with one kind of checker only.
bool Verify(CallerWorld& w, Checker checker, const CallerTerms& terms = CallerWorld::kTerms) {
    if (checker == Checker::Service) w.processes.self = kService;
    return VerifyCaller(w.codeSigning, w.processes, terms, kBroker);
}

// Makes a chain broker(100) -> 101 -> 102 ... with the host at the given depth
// (1 = direct parent); the process above the last one is 1.
void Chain(CallerWorld& w, int hostDepth, int length) {
    // Process 50 loses its path and team, so that the host can be found only at the depth asked
    // for. Chain(w, 2, 3) gives 100 -> 101 -> 102 -> 103 -> 1, with the host at 102 and "/bin/sh"
    // at 101 and 103.
    w.processes.paths.erase(50);
    w.codeSigning.teams.erase(50);
    pid_t child = kBroker;
    for (int depth = 1; depth <= length; ++depth) {
        pid_t pid = kBroker + depth;
        w.processes.parents[child] = pid;
        w.processes.paths[pid] = depth == hostDepth ? kHost : "/bin/sh";
        // Only the host is given a team and an identifier; the shells around it get none, so a
        // walk that passes has gone by them without needing a signature.
        if (depth == hostDepth) {
            w.codeSigning.teams[pid] = "TEAM123456";
            w.codeSigning.identifiers[pid] = CallerWorld::kServiceRoot;
        }
        child = pid;
    }
    // After the loop, child is the last process made, or the broker itself if length is 0.
    w.processes.parents[child] = 1;
}

constexpr Checker kCheckers[] = {Checker::Broker, Checker::Service};

// The base for the refusals below: an unchanged world passes for both checkers, with the broker's
// signature checked before that of the host, 50.
TEST(VerifyCaller, TheBrokerOfTheHostPasses) {
    for (Checker checker : kCheckers) {
        CallerWorld w;
        EXPECT_TRUE(Verify(w, checker)) << Name(checker);
        EXPECT_EQ(w.codeSigning.checked, (std::vector<pid_t>{kBroker, 50})) << Name(checker);
    }
}

TEST(VerifyCaller, LooksAtMostFourAncestorsUp) {
    for (Checker checker : kCheckers)
        for (int depth = 1; depth <= 5; ++depth) {
            CallerWorld w;
            // Six processes are made whatever the depth, so even the host at depth 5, process 105,
            // has another above it. Its refusal therefore comes from the limit on the walk and not
            // from the chain running out.
            Chain(w, depth, 6);
            EXPECT_EQ(Verify(w, checker), depth <= 4) << Name(checker) << " " << depth;
        }
}

// Each row breaks one thing in a world that otherwise passes, and both checkers have to refuse it.
// A change that only one of them refuses belongs in the next test instead.
TEST(VerifyCaller, RefusalCases) {
    struct Row {
        const char* name;
        std::function<void(CallerWorld&)> change;
    } rows[] = {
        {"no team identifier", [](CallerWorld& w) { w.codeSigning.ownTeam.reset(); }},
        {"empty team identifier", [](CallerWorld& w) { w.codeSigning.ownTeam = ""; }},
        {"broker traced", [](CallerWorld& w) { w.processes.traced[kBroker] = true; }},
        {"broker's tracer unknown",
         [](CallerWorld& w) { w.processes.unreadableStatus.insert(kBroker); }},
        {"broker unsigned", [](CallerWorld& w) { w.codeSigning.teams.erase(kBroker); }},
        {"broker signed by another team",
         [](CallerWorld& w) { w.codeSigning.teams[kBroker] = "OTHERTEAM1"; }},
        {"broker signed by the team as the host",
         [](CallerWorld& w) { w.codeSigning.identifiers[kBroker] = CallerWorld::kServiceRoot; }},
        {"broker signed by the team without an identifier",
         [](CallerWorld& w) { w.codeSigning.identifiers.erase(kBroker); }},
        {"host traced", [](CallerWorld& w) { w.processes.traced[50] = true; }},
        {"host's tracer unknown", [](CallerWorld& w) { w.processes.unreadableStatus.insert(50); }},
        {"host started with loader variables",
         [](CallerWorld& w) { w.processes.loaderVariables[50] = true; }},
        {"host's environment unknown",
         [](CallerWorld& w) { w.processes.unreadableEnvironment.insert(50); }},
        {"started by process 1", [](CallerWorld& w) { w.processes.parents[kBroker] = 1; }},
        {"parent unknown", [](CallerWorld& w) { w.processes.parents.erase(kBroker); }},
        {"own path unreadable", [](CallerWorld& w) { w.processes.paths.erase(kBroker); }},
        {"own path not UTF-8",
         [](CallerWorld& w) {
             // The byte 0xff occurs nowhere in valid UTF-8. The slash after it also ends the hex
             // escape, which would otherwise take in any hex digits that followed.
             w.processes.paths[kBroker] = "/Applications/Halvo.app/Contents/\xff/k";
         }},
        {"tool outside a bundle",
         [](CallerWorld& w) { w.processes.paths[kBroker] = "/usr/local/bin/halvo-keychain"; }},
        {"no such bundle", [](CallerWorld& w) { w.processes.bundles.clear(); }},
        {"host signed by another team",
         [](CallerWorld& w) { w.codeSigning.teams[50] = "OTHERTEAM1"; }},
        {"host unsigned", [](CallerWorld& w) { w.codeSigning.teams.erase(50); }},
        {"host signed by the team as the calendar tool",
         [](CallerWorld& w) { w.codeSigning.identifiers[50] = "org.example.halvo.calendar"; }},
        {"host signed by the team as the broker",
         [](CallerWorld& w) { w.codeSigning.identifiers[50] = CallerWorld::kBrokerIdentifier; }},
        {"host signed by the team without an identifier",
         [](CallerWorld& w) { w.codeSigning.identifiers.erase(50); }},
        {"ancestor gone",
         [](CallerWorld& w) {
             // With a shell's path, process 50 is no longer the host, so the walk has to go on to
             // its parent, and there is none to be read.
             w.processes.paths[50] = "/bin/sh";
             w.processes.parents.erase(50);
         }},
        {"host path differs in case",
         [](CallerWorld& w) {
             // Only the letter case of "halvo.app" differs. The signature of process 50 is left as
             // it was, so the path alone has to cause the refusal.
             w.processes.paths[50] = "/Applications/halvo.app/Contents/MacOS/Halvo Brenn";
         }},
    };
    for (Checker checker : kCheckers)
        for (auto& row : rows) {
            // A new world for each row and checker, so neither an earlier change nor the process
            // set by Verify carries over.
            CallerWorld w;
            row.change(w);
            EXPECT_FALSE(Verify(w, checker)) << Name(checker) << ": " << row.name;
        }
}

// The broker cannot trust what it reads of its own environment (code the
// loader brought would already run in it); the service reads the broker's.
TEST(VerifyCaller, TheBrokersEnvironmentCountsOnlyForTheService) {
    struct Row {
        const char* name;
        std::function<void(CallerWorld&)> change;
    } rows[] = {
        {"broker started with loader variables",
         [](CallerWorld& w) { w.processes.loaderVariables[kBroker] = true; }},
        {"broker's environment unknown",
         [](CallerWorld& w) { w.processes.unreadableEnvironment.insert(kBroker); }},
    };
    for (auto& row : rows) {
        // Two worlds with the same change, since Verify alters the one it is given for the
        // service. The answers have to be opposite: true for the broker on itself, false for the
        // service.
        CallerWorld onItself, byService;
        row.change(onItself);
        row.change(byService);
        EXPECT_TRUE(Verify(onItself, Checker::Broker)) << row.name;
        EXPECT_FALSE(Verify(byService, Checker::Service)) << row.name;
    }
}

// The identifiers demanded are the build's, not ones the check finds.
TEST(VerifyCaller, TheIdentifiersAreTheBuilds) {
    for (Checker checker : kCheckers) {
        CallerWorld w;
        const CallerTerms otherHost{"org.example.other", CallerWorld::kBrokerIdentifier};
        const CallerTerms otherBroker{CallerWorld::kServiceRoot, "org.example.other"};
        // The world is still the default one here: its host does not carry otherHost's identifier,
        // nor its broker the one in otherBroker, so each set of terms fails on one process.
        EXPECT_FALSE(Verify(w, checker, otherHost)) << Name(checker);
        EXPECT_FALSE(Verify(w, checker, otherBroker)) << Name(checker);
        // Renaming the host turns both answers round: the terms that were refused now pass, and
        // the default terms fail. The signatures changed, not the rule, so the terms decide.
        w.codeSigning.identifiers[50] = "org.example.other";
        EXPECT_TRUE(Verify(w, checker, otherHost)) << Name(checker);
        EXPECT_FALSE(Verify(w, checker)) << Name(checker);
    }
}

TEST(VerifyCaller, AFailedSignatureEndsTheWalk) {
    for (Checker checker : kCheckers) {
        CallerWorld w;
        // Process 101 has the host's path but another team's signature, while 102 above it is a
        // complete, rightly signed host. A walk that went on after the failure would accept 102;
        // the list of checked processes shows that it stopped at 101.
        Chain(w, 1, 3);
        w.codeSigning.teams[101] = "OTHERTEAM1";
        w.processes.paths[102] = kHost;
        w.codeSigning.teams[102] = "TEAM123456";
        w.codeSigning.identifiers[102] = CallerWorld::kServiceRoot;
        EXPECT_FALSE(Verify(w, checker)) << Name(checker);
        EXPECT_EQ(w.codeSigning.checked, (std::vector<pid_t>{kBroker, 101})) << Name(checker);
    }
}

TEST(VerifyCaller, InnermostBundleAndSymbolicLinks) {
    for (Checker checker : kCheckers) {
        CallerWorld w;
        // The path lies inside two .app directories, and the inner one, Helper.app, is the bundle
        // whose executable the parent has to match.
        w.processes.paths[kBroker] =
            "/Applications/Halvo.app/Contents/Frameworks/Helper.app/Contents/MacOS/halvo-keychain";
        w.processes.bundles["/Applications/Halvo.app/Contents/Frameworks/Helper.app"] =
            "/opt/link/Helper";
        w.processes.symlinks["/opt/link/Helper"] = "/opt/real/Helper";
        // The parent's path and the bundle's executable differ as text, and both lead to
        // "/opt/real/Helper". The check passes only if the links on both sides are resolved before
        // the paths are compared.
        w.processes.paths[50] = "/other/link/Helper";
        w.processes.symlinks["/other/link/Helper"] = "/opt/real/Helper";
        EXPECT_TRUE(Verify(w, checker)) << Name(checker);
    }
}

} // namespace
} // namespace halvo::caller
