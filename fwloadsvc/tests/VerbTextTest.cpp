// The lines that the verbs, the dispatcher and ReportFailure pass to the log, called in this
// process with logging switched on (the program itself never has it on in verb mode).
#include "LibraryTestSupport.h"
#include "ServiceConfig.h"
#include "ServiceShell.h"
#include "TempFolder.h"

#include <SimHost.h>

#include <gtest/gtest.h>

namespace fwloadsvc {
namespace {

class VerbTextTest : public ::testing::Test {
protected:
    // Loads a config with append set from the temporary folder, so the verbs log into service.log
    // there. It also fixes the service name that every expected line contains.
    VerbTextTest()
    {
        folder.write("data/service.xml", R"(<service append="true"/>)");
        LoadServiceConfig(folder.path() + "/");
        serviceName = "Text Service";
    }
    // Switches the shared logging flag off again, so that it does not carry over into later tests
    // in this process.
    ~VerbTextTest() override { loggingEnabled = false; }

    // The lines that `verb` added to the log.
    std::string linesOf(void (*verb)())
    {
        // Only the tail past the earlier length is returned. This relies on each verb appending to
        // the log rather than rewriting it.
        const std::string before = folder.read("service.log");
        verb();
        return folder.read("service.log").substr(before.size());
    }

    simhost::testing::SimHost host{std::vector<std::string>{}};
    test::TempFolder folder;
};

TEST_F(VerbTextTest, EachOutcomeHasItsLine)
{
    // The rows run in order against one simulated host, so each expected line depends on what the
    // earlier rows left behind. For example, the second InstallService fails only because the
    // first one created the service.
    const struct {
        void (*verb)();
        const char* line;
    } steps[] = {
        {StopInstalledService, "OpenService failed, error code = 1060\n"},
        {StartInstalledService, "OpenService failed, error code = 1060\n"},
        {RemoveService, "OpenService failed, error code = 1060\n"},
        {InstallService, "Service Text Service installed.\n"},
        {InstallService, "Failed to create service Text Service, error code = 1073\n"},
        {StopInstalledService, "ControlService failed, error code = 1062\n"},
        {RunAsService, "StartServiceCtrlDispatcher failed, error code = 1063\n"},
        {RemoveService, "Service Text Service removed.\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.line);
        EXPECT_EQ(linesOf(step.verb), step.line);
    }
}

TEST_F(VerbTextTest, StartRefusedByTheManagerIsNamed)
{
    ASSERT_EQ(linesOf(InstallService), "Service Text Service installed.\n");
    // The test program is no service: marked for deletion first, it cannot be started at all.
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // This handle stays open while RemoveService runs. It is closed only after the start attempt.
    SC_HANDLE held = OpenServiceA(manager, "Text Service", SERVICE_ALL_ACCESS);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(linesOf(RemoveService), "Service Text Service removed.\n");
    EXPECT_EQ(linesOf(StartInstalledService), "StartService failed, error code = 1072\n");
    CloseServiceHandle(held);
    CloseServiceHandle(manager);
}

TEST_F(VerbTextTest, EmptyServiceNameIsRefusedByTheManager)
{
    serviceName.clear();
    // The empty name still reaches the manager, which refuses it. The log line then has nothing
    // between "service " and the comma.
    EXPECT_EQ(linesOf(InstallService), "Failed to create service , error code = 123\n");
}

TEST_F(VerbTextTest, WithoutAHostNoVerbReachesTheManager)
{
    // noHost lives until the end of the test, so every verb in the loop stops at OpenSCManager.
    test::NoHostReachable noHost;
    for (auto verb : {InstallService, StopInstalledService, StartInstalledService, RemoveService})
        EXPECT_EQ(linesOf(verb), "OpenSCManager failed, error code = 1722\n");
}

TEST_F(VerbTextTest, ReportFailureAppendsTheLastErrorUnsigned)
{
    SetLastError(ERROR_ACCESS_DENIED);
    ReportFailure("Something failed");
    // 0xFFFFFFFF is written as 4294967295, not -1, which shows the code is printed as an unsigned
    // value.
    SetLastError(0xFFFFFFFF);
    ReportFailure("Other");
    EXPECT_EQ(folder.read("service.log"), "Something failed, error code = 5\nOther, error code = 4294967295\n");
}

}  // namespace
}  // namespace fwloadsvc
