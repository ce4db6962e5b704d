// The file that keeps the installed services: what it takes back, and what it refuses.
#include "ServiceDatabase.h"
#include "CaseName.h"
#include "Win32Codes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace simhost;

namespace {

// A fixture that gives each test a database in a temporary folder named after the process id, so
// separate test processes never share a file. The folder is removed when the test ends.
class ServiceDatabaseFile : public ::testing::Test {
protected:
    // remove_all also succeeds when the folder was never created, as in tests that only load.
    ~ServiceDatabaseFile() override { std::filesystem::remove_all(folder); }
    // Puts raw text into the database file, creating the folder first, as the save test also does
    // before saving.
    void write(const std::string& text) const
    {
        std::filesystem::create_directories(folder);
        // The temporary stream is flushed and closed at the end of this statement, so the whole
        // text is on disk before load reads it.
        std::ofstream(database.path()) << text;
    }
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("simhost-services-" + std::to_string(::getpid()))).string();
    // Declared after folder, so it is built from the folder's finished path; swapping the two
    // members would hand it an empty string.
    const ServiceDatabase database{folder};
};

// One refused file: its full text, the 1-based line the error names, and the message expected
// after "path:line: ".
struct Corruption {
    std::string text;
    int line;
    std::string message;
};

// Lets gtest print a failing case by its message instead of dumping the struct's bytes.
void PrintTo(const Corruption& c, std::ostream* out)
{
    *out << "'" << c.message << "'";
}

class ServiceDatabaseRefusals : public ServiceDatabaseFile, public ::testing::WithParamInterface<Corruption> {};

const std::string valid = "service A\ndisplay A\npath /bin/a\ntype 16\nstart 2\nerror-control 0\n";

}  // namespace

TEST_F(ServiceDatabaseFile, KeepsEveryFieldOfEveryService)
{
    // With no file yet, load gives an empty list rather than throwing.
    EXPECT_TRUE(database.load().empty()) << "no file yet";
    // The first entry has blanks and quotes in its name and path, and the second has an empty
    // display name, so both kinds must survive a save and a load.
    const std::vector<ServiceConfig> services = {
        {"First Service", "Shown Name", "\"/opt/with blanks/first\"", 0x10, 2, 0},
        {"second", "", "/bin/second", 0x110, 4, 3},
    };
    std::filesystem::create_directories(folder);
    database.save(services);
    const std::vector<ServiceConfig> loaded = database.load();
    ASSERT_EQ(loaded.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(loaded[i].name, services[i].name);
        EXPECT_EQ(loaded[i].displayName, services[i].displayName);
        EXPECT_EQ(loaded[i].binaryPath, services[i].binaryPath);
        EXPECT_EQ(loaded[i].type, services[i].type);
        EXPECT_EQ(loaded[i].startType, services[i].startType);
        EXPECT_EQ(loaded[i].errorControl, services[i].errorControl);
    }
    // A database with an empty folder string also loads as empty.
    EXPECT_TRUE(ServiceDatabase("").load().empty()) << "no folder keeps nothing";
}

TEST_P(ServiceDatabaseRefusals, NameFileLineAndFault)
{
    write(GetParam().text);
    try {
        database.load();
        // Reaching here means the corrupt text was loaded without an error.
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        // The message must be the file path, the line number and the fault, joined as "path:line:
        // fault".
        EXPECT_EQ(std::string(e.what()), database.path() + ":" + std::to_string(GetParam().line) + ": " + GetParam().message);
    }
}

// The lowercase 'a' case is refused as a twin of 'A', so names are compared without case. The last
// case has every field, but its type of 1 fails the config check with error 87.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceDatabaseRefusals,
    ::testing::Values(
        Corruption{"", 1, "not a service database (the file is empty)"},
        Corruption{"\x7f" "ELF\x02\x01", 1, "not a service database (expected 'orvex-services 1')"},
        Corruption{"orvex-services 1\ndisplay A\n", 2, "'display' before the first service"},
        Corruption{"orvex-services 1\n" + valid + "colour blue\n", 8, "unknown field 'colour'"},
        Corruption{"orvex-services 1\n" + valid + "type 16\n", 8, "field 'type' twice"},
        Corruption{"orvex-services 1\n" + valid + valid, 8, "service 'A' twice"},
        Corruption{"orvex-services 1\n" + valid + "service a\n", 8, "service 'a' twice"},
        Corruption{"orvex-services 1\nservice a/b\n", 2, "invalid service name 'a/b'"},
        Corruption{"orvex-services 1\nservice A\ndisplay A\npath /a\ntype sixteen\n", 5, "bad number 'sixteen' for type"},
        Corruption{"orvex-services 1\nservice A\ndisplay A\npath /a\ntype -16\n", 5, "bad number '-16' for type"},
        Corruption{"orvex-services 1\nservice A\ndisplay A\npath /a\n", 4, "service 'A' has no type"},
        Corruption{"orvex-services 1\nservice A\ndisplay A\npath /a\ntype 1\nstart 2\nerror-control 0\n", 7,
                   "service 'A' is not valid (error 87)"}),
                         testsupport::CaseName());

namespace {

// One bound case: the name and display-name lengths, the error control, and the code
// checkServiceConfig must return, where 0 means accepted.
struct ConfigBoundary {
    const char* name;
    std::size_t nameLength;
    std::size_t displayLength;
    uint32_t errorControl;
    uint32_t expected;
};

void PrintTo(const ConfigBoundary& boundary, std::ostream* out)
{
    *out << boundary.name;
}

class ConfigBoundaries : public ::testing::TestWithParam<ConfigBoundary> {};

}  // namespace

// Each pair of cases puts the largest accepted value next to the smallest refused one: 256 and 257
// characters for names, and 3 and 4 for error control.
TEST_P(ConfigBoundaries, TheLastValueIsTakenTheNextRefused)
{
    const ConfigBoundary& b = GetParam();
    const ServiceConfig config{std::string(b.nameLength, 'n'), std::string(b.displayLength, 'd'), "/bin/service",
                               0x10, 2, b.errorControl};
    EXPECT_EQ(checkServiceConfig(config), b.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigBoundaries,
                         ::testing::Values(ConfigBoundary{"nameOf256", 256, 1, 0, 0},
                                           ConfigBoundary{"nameOf257", 257, 1, 0, win32::errorInvalidName},
                                           ConfigBoundary{"displayNameOf256", 1, 256, 0, 0},
                                           ConfigBoundary{"displayNameOf257", 1, 257, 0, win32::errorInvalidParameter},
                                           ConfigBoundary{"errorControl3", 1, 1, 3, 0},
                                           ConfigBoundary{"errorControl4", 1, 1, 4, win32::errorInvalidParameter}),
                         testsupport::CaseName());
