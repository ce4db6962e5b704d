// The program's entry and everything that talks to the service control manager: the four verbs,
// the dispatcher, the service's main function and its control handler.
#pragma once

#include <windows.h>

#include <string>

// Returns 0 whatever happened: failures go to the service log only.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand);

namespace fwloadsvc {

// Installed, dispatched and registered under this name, which is also the display name.
extern std::string serviceName;
extern SERVICE_STATUS serviceStatus;
extern SERVICE_STATUS_HANDLE serviceStatusHandle;

// The name in folder + "/data/config.xml"; throws xml_error when the file cannot be read.
std::string LoadServiceName(const std::string& folder);

void InstallService();
void StopInstalledService();
void StartInstalledService();
void RemoveService();
void RunAsService();

void WINAPI ServiceMain(DWORD argumentCount, LPSTR* arguments);
DWORD WINAPI ServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
// Logs the text with the calling thread's last error.
void ReportFailure(const std::string& text);

}  // namespace fwloadsvc
