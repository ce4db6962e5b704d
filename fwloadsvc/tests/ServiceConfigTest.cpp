// The service configuration and the log, on files in a temporary folder.
#include "PipeWait.h"
#include "ServiceConfig.h"
#include "TempFolder.h"
#include "XmlReader.h"
#include "CaseName.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sys/stat.h>

namespace fwloadsvc {
namespace {

// Fixture for the loader in ServiceConfig.h, whose results land in the shared globals rootFolder,
// deviceTypes, loggingEnabled and appendLog. Every test reads those globals after calling load(),
// so they must be reset before each test.
class ServiceConfigTest : public ::testing::Test {
protected:
    // The globals outlive each test. Resetting both switches to false lets a test tell whether a
    // load set a switch or left it alone.
    void SetUp() override
    {
        rootFolder.clear();
        deviceTypes.clear();
        loggingEnabled = false;
        appendLog = false;
    }

    // The folder as the service passes it: with its trailing separator.
    std::string root() const { return folder.path() + "/"; }
    // Every load reads data/service.xml below root(), so this file decides what the next load()
    // sees.
    void writeConfig(const std::string& xml) const { folder.write("data/service.xml", xml); }

    // Loads and returns the failure text, or "" when the load succeeded.
    std::string load() const
    {
        // LoadServiceConfig reports each failure by throwing. Turning the exception into its text
        // lets tests compare the exact message, such as "Invalid device entry #2".
        try {
            LoadServiceConfig(root());
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    test::TempFolder folder;
};

// One service element's attribute text, with the switch values the load must leave behind.
struct SwitchCase {
    const char* attributes;
    bool logging;
    bool append;
};

std::ostream& operator<<(std::ostream& out, const SwitchCase& c)
{
    return out << '"' << c.attributes << '"';
}

class SwitchesTest : public ServiceConfigTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchesTest, OnlyTheFourWordsCount)
{
    // Start from the opposite of the expected values, so that an unchanged global would fail the
    // check instead of passing by chance.
    loggingEnabled = !GetParam().logging;
    appendLog = !GetParam().append;
    writeConfig(std::string("<service ") + GetParam().attributes + "/>");
    ASSERT_EQ(load(), "");
    EXPECT_EQ(loggingEnabled, GetParam().logging);
    EXPECT_EQ(appendLog, GetParam().append);
}

// Only lowercase attribute names and the exact words true/false or True/False change a switch.
// Every other value keeps the defaults: logging on, append off. For example, "0" and "FALSE" still
// give logging on, and "1" and "TRUE" still give append off.
INSTANTIATE_TEST_SUITE_P(
    Attributes, SwitchesTest,
    ::testing::Values(SwitchCase{"", true, false},
                      SwitchCase{"logging=\"true\" append=\"true\"", true, true},
                      SwitchCase{"logging=\"True\" append=\"True\"", true, true},
                      SwitchCase{"logging=\"false\" append=\"false\"", false, false},
                      SwitchCase{"logging=\"False\" append=\"False\"", false, false},
                      SwitchCase{"logging=\"0\" append=\"1\"", true, false},
                      SwitchCase{"logging=\"FALSE\" append=\"TRUE\"", true, false},
                      SwitchCase{"logging=\"\" append=\"\"", true, false},
                      SwitchCase{"Logging=\"false\" Append=\"true\"", true, false}),
    testsupport::CaseName());

// One type element's attributes with the expected result. When failure is "", the remaining fields
// give the parsed entry.
struct EntryCase {
    const char* attributes;  // of one type element
    const char* failure;     // "" when the entry is valid
    const char* name;
    int32_t type, vid, pid;
};

std::ostream& operator<<(std::ostream& out, const EntryCase& c)
{
    return out << c.attributes;
}

class DeviceEntryTest : public ServiceConfigTest, public ::testing::WithParamInterface<EntryCase> {};

// The failure text names the zero-based position of the bad type element, so a file with a single
// element always fails as "#0".
TEST_P(DeviceEntryTest, ValidEntryOrItsPosition)
{
    const EntryCase& c = GetParam();
    writeConfig(std::string("<service><type ") + c.attributes + "/></service>");
    EXPECT_EQ(load(), c.failure);
    // A non-empty failure string means the load threw, and a failing single entry leaves no device
    // types behind.
    if (*c.failure) {
        EXPECT_TRUE(deviceTypes.empty());
        return;
    }
    ASSERT_EQ(deviceTypes.size(), 1u);
    EXPECT_EQ(deviceTypes[0].GetName(), c.name);
    EXPECT_EQ(deviceTypes[0].GetFw(), "a.img");
    EXPECT_EQ(deviceTypes[0].type, c.type);
    EXPECT_EQ(deviceTypes[0].vid, c.vid);
    EXPECT_EQ(deviceTypes[0].pid, c.pid);
}

// vid and pid 1 unless the case is about them.
INSTANTIATE_TEST_SUITE_P(
    Attributes, DeviceEntryTest,
    ::testing::Values(
        EntryCase{"name=\"Board\" fw=\"a.img\" type=\"3\" vid=\"10909\" pid=\"32322\"", "", "Board", 3, 10909, 32322},
        EntryCase{"fw=\"a.img\" type=\"0\" vid=\"1\" pid=\"1\"", "", "Unknown", 0, 1, 1},
        EntryCase{"name=\"B\" fw=\"a.img\" type=\" 42\" vid=\"+7\" pid=\"-5\"", "", "B", 42, 7, -5},
        EntryCase{"name=\"B\" fw=\"a.img\" type=\"1\" vid=\"42abc\" pid=\"1\"", "", "B", 1, 42, 1},
        EntryCase{"name=\"B\" fw=\"a.img\" type=\"1\" vid=\"2147483647\" pid=\"1\"", "", "B", 1, 2147483647, 1},
        EntryCase{"name=\"B\" fw=\"a.img\" type=\"1\" vid=\"0x2A9D\" pid=\"1\"", "Invalid device entry #0"},
        EntryCase{"name=\"B\" fw=\"a.img\" type=\"1\" vid=\"2147483648\" pid=\"1\"", "Invalid device entry #0"},
        EntryCase{"name=\"B\" fw=\"a.img\" type=\"1\" vid=\"\" pid=\"1\"", "Invalid device entry #0"},
        EntryCase{"name=\"B\" fw=\"a.img\" type=\"1\" vid=\"abc\" pid=\"1\"", "Invalid device entry #0"},
        EntryCase{"name=\"B\" fw=\"a.img\" type=\"1\" vid=\"1\"", "Invalid device entry #0"},
        EntryCase{"name=\"B\" fw=\"a.img\" vid=\"1\" pid=\"1\"", "Invalid device entry #0"},
        EntryCase{"name=\"B\" fw=\"a.img\" type=\"-1\" vid=\"1\" pid=\"1\"", "Invalid device entry #0"},
        EntryCase{"name=\"B\" type=\"1\" vid=\"1\" pid=\"1\"", "Invalid device entry #0"},
        EntryCase{"name=\"\" fw=\"a.img\" type=\"1\" vid=\"1\" pid=\"1\"", "Invalid device entry #0"},
        EntryCase{"Name=\"B\" FW=\"a.img\" type=\"1\" vid=\"1\" pid=\"1\"", "Invalid device entry #0"}),
    testsupport::CaseName());

// Only lowercase type elements directly under the root are counted. Here A is #0, B is #1 and C is
// #2. C fails on vid "0x3", so A and B stay loaded, and D is never added.
TEST_F(ServiceConfigTest, InvalidEntryKeepsTheOnesBeforeAndNamesItsPosition)
{
    writeConfig(R"(<service>
        <type name="A" fw="a.img" type="1" vid="1" pid="1"/>
        <device name="ignored"/>
        <Type name="ignored too"/>
        <type name="B" fw="sub/b.img" type="2" vid="2" pid="2"><type name="nested, ignored"/></type>
        <type name="C" fw="c.img" type="3" vid="0x3" pid="3"/>
        <type name="D" fw="d.img" type="4" vid="4" pid="4"/>
    </service>)");
    EXPECT_EQ(load(), "Invalid device entry #2");
    ASSERT_EQ(deviceTypes.size(), 2u);
    EXPECT_EQ(deviceTypes[0].name, "A");
    EXPECT_EQ(deviceTypes[1].name, "B");
    EXPECT_EQ(deviceTypes[1].fw, "sub/b.img");
}

// Two loads of a two-entry file still leave 2 entries, not 4, so each load clears the list before
// filling it. A file with no type elements then leaves it empty.
TEST_F(ServiceConfigTest, EveryLoadStartsAfresh)
{
    writeConfig(R"(<service><type name="A" fw="a.img" type="1" vid="1" pid="1"/>
                           <type name="A2" fw="a2.img" type="1" vid="1" pid="1"/></service>)");
    ASSERT_EQ(load(), "");
    ASSERT_EQ(load(), "");
    ASSERT_EQ(deviceTypes.size(), 2u);  // same ids twice are both kept, in file order
    EXPECT_EQ(deviceTypes[0].name, "A");

    writeConfig("<service/>");
    ASSERT_EQ(load(), "");
    EXPECT_TRUE(deviceTypes.empty());
}

// A missing file still sets rootFolder and clears the types, but both switches keep the values
// from the last successful load. The message joins root(), which already ends in '/', with
// "/data/service.xml", so the path holds a double separator.
TEST_F(ServiceConfigTest, UnreadableFileKeepsTheSwitchesAndClearsTheTypes)
{
    writeConfig(R"(<service logging="false" append="true"><type name="A" fw="a.img" type="1" vid="1" pid="1"/></service>)");
    ASSERT_EQ(load(), "");
    ASSERT_EQ(deviceTypes.size(), 1u);

    std::filesystem::remove(folder.path() + "/data/service.xml");
    EXPECT_EQ(load(), "Can't open file : " + root() + "/data/service.xml");
    EXPECT_EQ(rootFolder, root());
    EXPECT_TRUE(deviceTypes.empty());
    EXPECT_FALSE(loggingEnabled);
    EXPECT_TRUE(appendLog);

    // A file with a comment and no element fails with its own message, not the open failure.
    writeConfig("<!-- nothing -->");
    EXPECT_EQ(load(), "No root element.");
}

// With append on, the load keeps the log. Each Log call adds its text plus '\n', so an empty
// message gives an empty line. Once loggingEnabled is false, lines are dropped without touching
// the file.
TEST_F(ServiceConfigTest, LogHoldsOneLinePerMessageWhileLoggingIsOn)
{
    writeConfig(R"(<service append="true"/>)");
    ASSERT_EQ(load(), "");
    EXPECT_EQ(LogFilePath(), root() + "/service.log");
    Log("Unconfigured device found: Board");
    Log("");
    Log("Firmware download failed: x");
    EXPECT_EQ(folder.read("service.log"), "Unconfigured device found: Board\n\nFirmware download failed: x\n");

    loggingEnabled = false;
    Log("dropped");
    EXPECT_EQ(folder.read("service.log"), "Unconfigured device found: Board\n\nFirmware download failed: x\n");
}

// Whether a line logged before any load reaches service.log.
bool logsBeforeTheFirstLoad()
{
    test::TempFolder folder;
    // Sets the folder directly, without a load, so only the process's initial switch values decide
    // whether the line is written.
    rootFolder = folder.path() + "/";
    Log("dropped");
    return folder.exists("service.log");
}

TEST(ServiceLogTest, NothingIsLoggedBeforeTheFirstLoad)
{
    // The switches as the process starts them: the other tests here change them, so a fresh run
    // of this program looks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe death-test style re-runs this test binary, so the child sees the globals as
    // the process starts them. The child exits with 1 when the log appeared, and the test expects
    // 0.
    EXPECT_EXIT(std::exit(logsBeforeTheFirstLoad() ? 1 : 0), ::testing::ExitedWithCode(0), "");
}

TEST_F(ServiceConfigTest, AppendKeepsTheLogOtherwiseEveryLoadDeletesIt)
{
    // Whether logging is on or off, append="true" keeps an existing log. Without append, each load
    // deletes it, even while logging is off.
    for (const char* logging : {"true", "false"}) {
        SCOPED_TRACE(logging);
        folder.write("service.log", "old line\n");
        writeConfig(std::string("<service logging=\"") + logging + "\" append=\"true\"/>");
        ASSERT_EQ(load(), "");
        EXPECT_EQ(folder.read("service.log"), "old line\n");

        writeConfig(std::string("<service logging=\"") + logging + "\"/>");
        ASSERT_EQ(load(), "");
        EXPECT_FALSE(folder.exists("service.log"));
    }
}

// The service's paths under another kind of file: never waited on, never deleted.
enum class Kind { Folder, Pipe };

std::ostream& operator<<(std::ostream& out, Kind kind)
{
    return out << (kind == Kind::Folder ? "Folder" : "Pipe");
}

class NotARegularFileTest : public ServiceConfigTest, public ::testing::WithParamInterface<Kind> {
protected:
    // Creates any missing parent folders, then a folder or a FIFO with mode 0600 at the path. A
    // failing ASSERT here ends only this helper.
    void make(const std::string& relativePath) const
    {
        const std::string path = folder.path() + "/" + relativePath;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (GetParam() == Kind::Folder)
            ASSERT_TRUE(std::filesystem::create_directory(path));
        else
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    // symlink_status does not follow a link, so this is true only while the entry is still the
    // same kind the test made.
    bool stillThere(const std::string& relativePath) const
    {
        const auto type = std::filesystem::symlink_status(folder.path() + "/" + relativePath).type();
        return type == (GetParam() == Kind::Folder ? std::filesystem::file_type::directory : std::filesystem::file_type::fifo);
    }
};

TEST_P(NotARegularFileTest, ServiceXmlCannotBeOpened)
{
    // A folder or a pipe in place of the file gives the same open failure as a missing file.
    make("data/service.xml");
    const auto cannotOpen = [&] { EXPECT_EQ(load(), "Can't open file : " + root() + "/data/service.xml"); };
    EXPECT_TRUE(test::ReturnsWithoutWaitingOnPipe(folder.path() + "/data/service.xml", cannotOpen));
}

// A log that is a folder or a pipe takes no line. Neither a load without append nor DeleteLogFile
// removes it.
TEST_P(NotARegularFileTest, LogLineIsLostAndNothingIsDeleted)
{
    make("service.log");
    writeConfig(R"(<service append="true"/>)");
    ASSERT_EQ(load(), "");
    const auto logLine = [] { Log("lost"); };
    EXPECT_TRUE(test::ReturnsWithoutWaitingOnPipe(folder.path() + "/service.log", logLine));
    EXPECT_TRUE(stillThere("service.log"));

    writeConfig("<service/>");  // deletes the log at every load
    ASSERT_EQ(load(), "");
    EXPECT_TRUE(stillThere("service.log"));
    DeleteLogFile(root());
    EXPECT_TRUE(stillThere("service.log"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotARegularFileTest, ::testing::Values(Kind::Folder, Kind::Pipe),
                         ::testing::PrintToStringParamName());

// service.log as a link to a file elsewhere, or to a folder, or to nothing.
enum class Target { Nothing, RegularFile, Folder };

std::ostream& operator<<(std::ostream& out, Target target)
{
    return out << (target == Target::Nothing ? "Nothing" : target == Target::RegularFile ? "RegularFile" : "Folder");
}

class LogLinkTest : public ServiceConfigTest, public ::testing::WithParamInterface<Target> {
protected:
    // Calls the base SetUp first so the globals are reset. It then points service.log at target,
    // which for Nothing leaves the link dangling.
    void SetUp() override
    {
        ServiceConfigTest::SetUp();
        std::filesystem::create_directories(folder.path() + "/elsewhere");  // where a line could land
        if (GetParam() == Target::RegularFile)
            folder.write("elsewhere/target", "kept\n");
        if (GetParam() == Target::Folder)
            std::filesystem::create_directories(target);
        std::filesystem::create_symlink(target, folder.path() + "/service.log");
    }
    bool linkThere() const { return std::filesystem::is_symlink(folder.path() + "/service.log"); }
    // The target as the test made it.
    void expectTargetUntouched() const
    {
        const auto type = std::filesystem::symlink_status(target).type();
        switch (GetParam()) {
        case Target::Nothing:
            EXPECT_EQ(type, std::filesystem::file_type::not_found) << "created through the link";
            break;
        case Target::RegularFile:
            EXPECT_EQ(folder.read("elsewhere/target"), "kept\n");
            break;
        case Target::Folder:
            EXPECT_EQ(type, std::filesystem::file_type::directory);
            break;
        }
    }

    // Initialised from folder, a base-class member that is already constructed, so the path sits
    // inside the test's temporary folder.
    const std::string target = folder.path() + "/elsewhere/target";
};

// Deleting the log, both directly and by a load without append, removes the link itself and leaves
// the target as it was.
TEST_P(LogLinkTest, DeletingTheLogRemovesTheLinkNeverItsTarget)
{
    DeleteLogFile(root());
    EXPECT_FALSE(linkThere());
    expectTargetUntouched();

    std::filesystem::create_symlink(target, folder.path() + "/service.log");
    writeConfig("<service/>");  // deletes the log at every load
    ASSERT_EQ(load(), "");
    EXPECT_FALSE(linkThere());
    expectTargetUntouched();
}

// Logging through the link keeps the link. An existing regular file at the target gets the line
// appended, while a dangling link or a folder target gets nothing created or changed.
TEST_P(LogLinkTest, LogLineCreatesNoFileThroughTheLink)
{
    writeConfig(R"(<service append="true"/>)");
    ASSERT_EQ(load(), "");
    Log("line");
    EXPECT_TRUE(linkThere());
    if (GetParam() == Target::RegularFile)
        EXPECT_EQ(folder.read("elsewhere/target"), "kept\nline\n") << "an existing file takes the line";
    else
        expectTargetUntouched();
}

INSTANTIATE_TEST_SUITE_P(Targets, LogLinkTest, ::testing::Values(Target::Nothing, Target::RegularFile, Target::Folder),
                         ::testing::PrintToStringParamName());

// The second call finds no file and must not throw. The log in the subfolder "other" shows that
// only root()'s own service.log is removed.
TEST_F(ServiceConfigTest, DeleteLogFileRemovesTheLogOfThatFolderOnly)
{
    folder.write("service.log", "line\n");
    folder.write("other/service.log", "line\n");
    DeleteLogFile(root());
    DeleteLogFile(root());  // a missing file is no failure
    EXPECT_FALSE(folder.exists("service.log"));
    EXPECT_TRUE(folder.exists("other/service.log"));
}

}  // namespace
}  // namespace fwloadsvc
