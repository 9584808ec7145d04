// Every probe program run as a process: on an empty board (the tool's failure text and a non-zero
// status), with usage errors, and where a family gives one, on a simulated board.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "korva/sim/board_preload.hpp"
#include "korva/sim/board_root.hpp"
#include "korva/sim/wait.hpp"
#include "probe_case.hpp"
#include "probe_runner.hpp"

using korva::probe::test::End;
using korva::probe::test::ProbeCase;
using korva::probe::test::Stream;

#include "probe_cases_all.hpp"

namespace {

// KORVA_PROBE_FAMILIES applies the macro defined here to each family, which turns a family name f
// into a loop over f_cases().
std::vector<ProbeCase> allCases() {
  std::vector<ProbeCase> all;
#define KORVA_PROBE_FAMILY(f)                 \
  for (auto& c : f##_cases()) all.push_back(std::move(c));
  KORVA_PROBE_FAMILIES
#undef KORVA_PROBE_FAMILY
  return all;
}

// The table is built on first use, so it is ready even when the suite registration below asks for
// its size during static initialisation.
const std::vector<ProbeCase>& cases() {
  static const std::vector<ProbeCase> all = allCases();
  return all;
}

std::string describe(int status) {
  // -1 is the time-out value of Run::wait and not a real wait status, so it is tested before the
  // macros take the number apart.
  if (status == -1) return "still running";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The parameter is an index into cases(), not the row itself.
class ProbeTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ProbeTable, PrintsAndEndsAsExpected) {
  const ProbeCase& c = cases().at(GetParam());
  korva::sim::BoardRoot root;  // sets KORVA_ROOT for the child
  if (c.board) c.board(root);
  std::vector<std::string> cmd{std::string(KORVA_BIN_DIR) + "/" + c.tool};
  cmd.insert(cmd.end(), c.args.begin(), c.args.end());
  korva::probe::test::Run run(korva::sim::boardCommand(cmd));

  // The stream is looked up on each call because it grows while the program runs; the explicit
  // return type avoids copying the string.
  const auto& text = [&]() -> const std::string& { return c.stream == Stream::Out ? run.out() : run.err(); };
  // A row with an empty first text passes here at once, and only its end is checked.
  const bool shown = run.readUntil([&] { return text().size() >= c.first.size(); }, korva::sim::scaled(c.timeout));
  // A snapshot taken now: output that arrives during the later waits is not in the failure
  // messages.
  const auto context = "stdout:\n" + run.out() + "\nstderr:\n" + run.err();
  ASSERT_TRUE(shown) << "expected output did not appear\n" << context;
  EXPECT_EQ(text().substr(0, c.first.size()), c.first) << context;

  if (c.end.kind == End::Runs) {
    run.signal(SIGTERM);
    // How the program ends does not matter here; only still running after the time-out is a
    // failure.
    EXPECT_NE(run.wait(korva::sim::scaled(std::chrono::milliseconds(30000))), -1) << "did not stop on SIGTERM\n" << context;
    return;
  }
  // The time-out starts again, so one row may take up to twice its value.
  const int status = run.wait(korva::sim::scaled(c.timeout));
  ASSERT_NE(status, -1) << "did not end\n" << context;
  if (c.end.kind == End::NonZero) {
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status) << "\n" << context;
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.end.status)
        << "expected exit " << c.end.status << ", got " << describe(status) << "\n" << context;
  }
}

// Test names may hold only letters, digits and underscores and must be unique. The index keeps
// rows of the same tool apart: tool "a-b" in row 3 becomes "a_b_3".
std::string caseName(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name = cases().at(info.param).tool + "_" + std::to_string(info.param);
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(All, ProbeTable, ::testing::Range<std::size_t>(0, cases().size()), caseName);

}  // namespace
