// Identity, naming and path rules, parameter records and the parameter file, without ROS 2.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <korva/sim/board_root.hpp>

#include "korva_identity.hpp"
#include "korva_parameter.hpp"

namespace fs = std::filesystem;
using namespace KorvaCommon;

namespace {

// A board root with KORVA_ROOT pointing at it.
class BoardRootTest : public ::testing::Test {
 protected:
  // Takes a path as the board sees it, such as "/proc/cpuinfo", which the board root places under
  // its own folder. read() below differs: it wants a host path that already starts with root_.
  void write(const std::string& system_path, const std::string& text) { board_.write(system_path, text); }
  std::string read(const std::string& host_path) {
    std::stringstream s;
    // A file that is missing or cannot be opened gives "" here, just as an empty one does, so a
    // caller that must tell them apart has to check for existence itself.
    s << std::ifstream(host_path).rdbuf();
    return s.str();
  }
  // Must stay declared before root_: members are initialised in declaration order, and root_ is
  // taken from board_.dir().
  korva::sim::BoardRoot board_;
  const std::string root_ = board_.dir();
};

}  // namespace

// Only the exact word "default" is replaced; "Default" and the empty text come back unchanged. In
// these rows camera, servo2 and sonar get the fixed "id001", while the others get "x" plus the
// serial, so serial "12" gives "x12". The letter in front matters because a name space must not
// start with a number, as the next test shows. An empty serial leaves a bare "x".
TEST(FrameworkRules, NameSpaceDefault) {
  struct Case {
    const char *ns, *type, *serial, *expected;
  } cases[] = {
      {"default", "camera", "abc", "id001"}, {"default", "servo2", "abc", "id001"},
      {"default", "sonar", "abc", "id001"},  {"default", "system", "00c0ffee", "x00c0ffee"},
      {"default", "manager", "12", "x12"},   {"default", "unknown", "", "x"},
      {"default", "IMU", "7", "x7"},         {"left", "camera", "abc", "left"},
      {"Default", "imu", "1", "Default"},    {"", "imu", "1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaultNameSpace(c.ns, c.type, c.serial), c.expected) << c.ns << "/" << c.type;
  }
  EXPECT_EQ(rosNodeName("servo", "id001", "nuv_srv"), "korva_servo_id001_nuv_srv");
}

// The longest names come from the parameter services of the programs with the longest type
// and node name (servo2's nuv_srv2, radar's nuv_radar), on every board whatever its type: their
// request topic "rq/korva_servo2_<ns>_nuv_srv2/set_parameters_atomicallyRequest" must fit the
// 251 characters that DDS discovery carries, or no peer ever sees the service.
TEST(FrameworkRules, NameSpaceMustLeaveEveryProgramValidNames) {
  // Without the name space the request topic takes 58 characters: "rq/" 3, "korva_servo2_" 13,
  // "_nuv_srv2" 9, "/set_parameters_atomically" 26 and "Request" 7. That leaves 251 - 58 = 193. A
  // longer type, node name or service name lowers this number.
  constexpr size_t kLongest = 193;
  for (const char* type : {"imu", "camera", "servo", "servo2", "sonar", "w4k", "zrw", "k8", "radar", "jfz", "unknown"}) {
    EXPECT_FALSE(nameSpaceProblem(std::string(kLongest, 'n'), type)) << type;
    const auto problem = nameSpaceProblem(std::string(kLongest + 1, 'n'), type);
    ASSERT_TRUE(problem) << type;
    // The reason speaks of the service name, not the topic: with its leading slash it is 1 + 13 +
    // 193 + 9 + 26 = 242 characters at the limit, so 194 makes it 243.
    EXPECT_NE(problem->find("service name length should not exceed '242'"), std::string::npos) << *problem;
  }
  // "unknown" passes with 193 characters in the loop above, and "unknownx", one letter longer,
  // fails with the same name space: a board type long enough lowers the limit below the one servo2
  // and radar set.
  const struct {
    std::string ns, type;
    const char* problem;  // part of the reason, nullptr: valid
  } cases[] = {
      {"id001", "servo", nullptr},
      {std::string(kLongest, 'n'), "unknownx", "should not exceed"},  // the board's own type counts
      {std::string(255, 'n'), "imu", "should not exceed"},
      {"bad name", "servo", "must not contain characters other than alphanumerics"},
      {"1robot", "servo", "must not start with a number"},
      {"", "servo", "must not be empty"},
  };
  for (const auto& c : cases) {
    const auto problem = nameSpaceProblem(c.ns, c.type);
    if (c.problem == nullptr) {
      // Dereferencing problem is fine in this message, since gtest evaluates it only when the
      // expectation fails, which is when a reason is present.
      EXPECT_FALSE(problem) << c.ns.size() << " " << c.type << ": " << *problem;
    } else {
      ASSERT_TRUE(problem) << c.ns.size() << " " << c.type;
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

// The folder comes from the board type and the file name from the word, except that "manager" has
// one folder whatever the type. Own managers go by whole names: servo and servo2 do not stand for
// each other. A matching type is not the only way, as camera with "imu" counts as own too.
TEST(FrameworkRules, ParameterFileAndOwnManagers) {
  const std::string root = "/opt/korva/config/current/";
  struct Case {
    const char *type, *word, *path;
    bool own;
  } cases[] = {
      {"camera", "manager", "manager/launch_param_manager.yaml", false},
      {"imu", "manager", "manager/launch_param_manager.yaml", false},
      {"servo", "system", "servo/launch_param_system.yaml", false},
      {"unknown", "sonar", "unknown/launch_param_sonar.yaml", false},
      {"servo", "servo", "servo/launch_param_servo.yaml", true},
      {"camera", "servo", "camera/launch_param_servo.yaml", false},
      {"servo2", "servo2", "servo2/launch_param_servo2.yaml", true},
      {"servo", "servo2", "servo/launch_param_servo2.yaml", false},
      {"camera", "imu", "camera/launch_param_imu.yaml", true},
      {"imu", "imu", "imu/launch_param_imu.yaml", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parameterFilePath(root, c.type, c.word), root + c.path) << c.type << "/" << c.word;
    EXPECT_EQ(buildsOwnParameterManager(c.type, c.word), c.own) << c.type << "/" << c.word;
  }
}

// The type is the second line of the identity file with A-Z lowered, and a file with only one line
// gives "". The serial comes from the first cpuinfo line that begins with "Serial", so "SerialNo :
// 5" wins over a later "Serial : 6". It is the text after the colon without blanks or tabs: "12
// 34\tab" becomes "1234ab".
TEST_F(BoardRootTest, IdentityFromFiles) {
  struct Case {
    const char* identity;  // nullptr: no identity file
    const char* cpuinfo;   // nullptr: no cpuinfo
    const char* type;
    const char* serial;
  } cases[] = {
      {"board-7\nIMU\n", "processor\t: 0\nSerial\t\t: 00000000c0ffee42\n", "imu", "00000000c0ffee42"},
      {"x\nServo2\nmore\n", "Serial : 12 34\tab\n", "servo2", "1234ab"},
      {"x\nCÄMERA_1\n", "Serial\n", "cÄmera_1", ""},  // bytes outside A-Z stay
      {"only-line\n", "Serial: 9\n", "", "9"},
      {"only-line", "Serial: 9\n", "", "9"},
      {nullptr, "Hardware : x\nSerialNo : 5\nSerial : 6\n", "", "5"},
      {"x\ncamera\n", "model name : arm\n", "camera", ""},
      {"x\nsonar\n", nullptr, "sonar", ""},
  };
  for (const auto& c : cases) {
    // Both trees go before each case, or a row with nullptr would find the file the row before it
    // wrote.
    fs::remove_all(root_ + "/opt");
    fs::remove_all(root_ + "/proc");
    if (c.identity) write("/opt/korva/config/permanent/hardware.vmx", c.identity);
    if (c.cpuinfo) write("/proc/cpuinfo", c.cpuinfo);
    KorvaSystemInterface reader("SDCARD");
    // Starting from "old" shows that both outputs are overwritten with "" when nothing is found,
    // not left as they were.
    std::string serial = "old", type = "old";
    reader.loadHardwareInfo(serial, type);
    EXPECT_EQ(type, c.type) << (c.identity ? c.identity : "(none)");
    EXPECT_EQ(serial, c.serial) << (c.cpuinfo ? c.cpuinfo : "(none)");
  }
}

TEST_F(BoardRootTest, IdentityOtherSources) {
  // Both files hold a valid identity, so the empty results below show that these sources do not
  // fall back to them.
  write("/opt/korva/config/permanent/hardware.vmx", "x\nimu\n");
  write("/proc/cpuinfo", "Serial : 1\n");
  for (const char* source : {"EEPROM", "USB"}) {
    testing::internal::CaptureStdout();
    std::string serial, type;
    KorvaSystemInterface(source).loadHardwareInfo(serial, type);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(serial, "");
    EXPECT_EQ(type, "");
    // Compares two truth values: the error code must appear for USB and must be absent for EEPROM,
    // which gives its empty result without that message.
    EXPECT_EQ(out.find("[ECODE: 2]") != std::string::npos, std::string(source) == "USB") << source;
  }
}

// set() pulls a value into the range, while validate() only judges one: with 0 to 120, set(150)
// stores 120, but validate(121) is false.
TEST(ParameterRecords, IntAndDouble) {
  struct IntCase {
    int min, max, start, set, stored;
    int probe;
    bool valid;
  } ints[] = {
      {0, 120, 5, 150, 120, 120, true}, {0, 120, 5, -3, 0, 121, false}, {0, 120, 500, 7, 7, 0, true},
      {10, 0, 5, 3, 0, 5, false},  // min above max: set ends at max, nothing valid
  };
  for (const auto& c : ints) {
    KorvaIntParameter r("speed", c.min, c.max, c.start, "d");
    EXPECT_EQ(r.getType(), "int");
    EXPECT_GE(r.getValue(), std::min(c.min, c.max));
    r.set(c.set);
    EXPECT_EQ(r.getValue(), c.stored);
    EXPECT_EQ(r.validate(c.probe), c.valid);
  }
  // The loop above checks a new record only against its lower bound, so clamping a start value
  // from above is checked here.
  KorvaIntParameter start_clamped("s", 0, 120, 150, "d");
  EXPECT_EQ(start_clamped.getValue(), 120);

  KorvaDoubleParameter d("gain", 0.0, 1.0, 2.5, "d");
  EXPECT_EQ(d.getType(), "double");
  EXPECT_EQ(d.getValue(), 1.0);
  d.set(-0.5);
  EXPECT_EQ(d.getValue(), 0.0);
  d.set(0.25);
  EXPECT_EQ(d.getValue(), 0.25);
  d.setDouble(0.75);  // the base's setter: does nothing
  EXPECT_EQ(d.getValue(), 0.25);
  EXPECT_FALSE(d.validate(1.0000001));
  EXPECT_TRUE(d.validate(1.0));
  // Non-finite values are never valid, even where the bounds themselves are infinite.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  KorvaDoubleParameter open("open", -inf, inf, 1.0, "d");
  for (double x : {nan, inf, -inf}) {
    EXPECT_FALSE(d.validate(x)) << x;
    EXPECT_FALSE(open.validate(x)) << x;
  }
  EXPECT_TRUE(open.validate(-1e300));
  // NaN compares false with both bounds, so clamping by plain comparisons could let it through.
  // The record stores the minimum instead: 0.0 here, not the earlier 0.25, and 0.5 for the start
  // value below.
  d.set(nan);
  EXPECT_EQ(d.getValue(), 0.0);
  KorvaDoubleParameter nan_start("n", 0.5, 1.0, nan, "d");
  EXPECT_EQ(nan_start.getValue(), 0.5);
}

TEST(ParameterRecords, BoolAndString) {
  KorvaBoolParameter b("on", true, "d");
  EXPECT_EQ(b.getType(), "bool");
  b.setBool(false);  // base setter
  EXPECT_TRUE(b.getValue());
  b.set(false);
  EXPECT_FALSE(b.getValue());

  // Options are split at each "|" with empty parts kept, so "a|" also allows "". Matching is
  // exact, including case and blanks. A value that is not an option turns into the first option,
  // not the current value: "reliable" becomes "besteffort" after the refused set.
  struct Case {
    const char *options, *start, *expected_start;
    std::vector<std::string> split;
    const char* probe;
    bool valid;
    const char* after_other;  // value after set("not-an-option")
  } cases[] = {
      {"besteffort|reliable", "fast", "besteffort", {"besteffort", "reliable"}, "Reliable", false, "besteffort"},
      {"besteffort|reliable", "reliable", "reliable", {"besteffort", "reliable"}, "reliable", true, "besteffort"},
      // No options text: any text is a value, the factory one included.
      {"", "ECM", "ECM", {""}, "RNDIS", true, "not-an-option"},
      {"", "", "", {""}, "", true, "not-an-option"},
      {"a|", "b", "a", {"a", ""}, "", true, "a"},
      {"a||b", "b", "b", {"a", "", "b"}, " b", false, "a"},
  };
  for (const auto& c : cases) {
    // The constructor prints one line for each option, an empty one included, so the capture has
    // to begin before the record is built.
    testing::internal::CaptureStdout();
    KorvaStringParameter s("qos", c.start, c.options, "d");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.getType(), "string");
    EXPECT_EQ(s.getValue(), c.expected_start) << c.options;
    EXPECT_EQ(s.options, c.split) << c.options;
    std::string lines;
    for (const auto& o : c.split) lines += "valid option: " + o + "\n";
    EXPECT_EQ(out, lines);
    EXPECT_EQ(s.validate(c.probe), c.valid) << c.options << " / " << c.probe;
    s.set("not-an-option");
    EXPECT_EQ(s.getValue(), c.after_other) << c.options;
  }
}

// A blank follows each option. An empty part at the end is dropped, unlike in the record's own
// split, while one in the middle shows as a double blank.
TEST(ParameterFile, OptionsConstraint) {
  EXPECT_EQ(optionsConstraint("besteffort|reliable"), "Valid options: besteffort reliable ");
  EXPECT_EQ(optionsConstraint("a|"), "Valid options: a ");
  EXPECT_EQ(optionsConstraint("a||b"), "Valid options: a  b ");
}

TEST(ParameterFile, EmitsBlockStyleWith17DigitDoubles) {
  YAML::Node tree = YAML::Load(
      "# hand-written\n"
      "p1: {name: gain, type: double, description: d, value: 1, min: 0, max: 5}\n"
      "p3:\n  name: qos\n  description: QOS type for all publishers\n  type: string\n"
      "  value: besteffort\n  options: besteffort|reliable\n  extra: kept\n");
  // Doubles assigned in code are written with up to 17 significant digits, enough to read back the
  // same value: 0.1 becomes 0.10000000000000001 and 2.0 becomes 2. Scalars that are not assigned,
  // such as min, keep their text.
  tree["p1"]["value"] = 0.1;
  tree["p1"]["max"] = 2.0;
  // An empty string has to be written as "", because a bare "value:" would read back as null.
  tree["p3"]["value"] = std::string("");
  tree["p4"]["name"] = "flag";
  tree["p4"]["value"] = true;
  EXPECT_EQ(emitParamTree(tree),
            "p1:\n  name: gain\n  type: double\n  description: d\n  value: 0.10000000000000001\n"
            "  min: 0\n  max: 2\n"
            "p3:\n  name: qos\n  description: QOS type for all publishers\n  type: string\n"
            "  value: \"\"\n  options: besteffort|reliable\n  extra: kept\n"
            "p4:\n  name: flag\n  value: true\n");
}

TEST_F(BoardRootTest, AtomicWriteReplacesWholeFile) {
  const std::string path = root_ + "/launch_param_x.yaml";
  // The temporary stream closes at the end of this statement, so the old content is on disk before
  // the replacement starts.
  std::ofstream(path) << "p1:\n  name: old\n";
  chmod(path.c_str(), 0640);
  writeParamFileAtomically(path, YAML::Load("p1: {name: new, value: 3}"));
  EXPECT_EQ(read(path), "p1:\n  name: new\n  value: 3\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask removes the file type bits; the new file must carry the permissions of the one it
  // replaced.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  int files = 0;
  for (const auto& e : fs::directory_iterator(root_)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);  // no temporary file left behind

  // A missing folder is reported by an exception and is not created.
  EXPECT_THROW(writeParamFileAtomically(root_ + "/missing/dir/p.yaml", YAML::Load("a: 1")), std::runtime_error);
  // A path that is a directory cannot be replaced by a file.
  fs::create_directories(root_ + "/adir");
  EXPECT_THROW(writeParamFileAtomically(root_ + "/adir", YAML::Load("a: 1")), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(root_ + "/adir"));
}
