// The ./korva entry point's own decisions, with stand-ins for dpkg-query, apt-get and sudo first
// on PATH: what counts as installed, and its help.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <korva/sim/program.hpp>

using namespace std::chrono_literals;
using korva::sim::exitCode;
using korva::sim::Program;
namespace fs = std::filesystem;

namespace {

const std::string kKorva = std::string(KORVA_SOURCE_DIR) + "/korva";

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// A build folder that is already configured, and tools that answer as dpkg does while another
// apt run is between unpacking and its triggers.
class KorvaScript : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korva_script_test_" + std::to_string(getpid()));
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "build");
    std::ofstream(dir_ / "build" / "build.ninja");
    // Every package installed, its triggers still pending; either way of asking gets the answer.
    writeScript(dir_ / "bin" / "dpkg-query",
                "case \"$*\" in *'${Status}'*) printf 'install ok triggers-pending' ;;\n"
                "  *) printf 'triggers-pending\\n' ;; esac\n");
    for (const char* tool : {"apt-get", "sudo"}) {
      writeScript(dir_ / "bin" / tool, "echo \"$0 $*\" >>\"" + (dir_ / "calls").string() + "\"\n");
    }
    setenv("PATH", ((dir_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    setenv("KORVA_BUILD_DIR", (dir_ / "build").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

}  // namespace

TEST_F(KorvaScript, PackagesWithPendingTriggersAreInstalled) {
  Program setup({kKorva, "setup"});
  EXPECT_EQ(exitCode(setup.wait(60s)), 0) << setup.output();
  EXPECT_EQ(setup.output().find("installing"), std::string::npos) << setup.output();
  EXPECT_EQ(readFile(dir_ / "calls"), "");
}

TEST_F(KorvaScript, HelpIsAnAnswerAndAWrongCommandAnError) {
  for (const char* help : {"--help", "-h", "help"}) {
    Program korva({"/bin/sh", "-c", kKorva + " " + help + " 2>/dev/null"});
    EXPECT_EQ(exitCode(korva.wait(30s)), 0) << help << "\n" << korva.output();
    EXPECT_NE(korva.output().find("usage: ./korva {setup|build|test"), std::string::npos) << help;
    // The demo's own words are part of the one help a user reads first.
    EXPECT_NE(korva.output().find("demo [type]"), std::string::npos) << help;
    EXPECT_NE(korva.output().find("--check"), std::string::npos) << help;
  }
  Program wrong({kKorva, "frobnicate"});
  EXPECT_EQ(exitCode(wrong.wait(30s)), 2) << wrong.output();
  EXPECT_NE(wrong.output().find("usage: ./korva"), std::string::npos) << wrong.output();
}
