// The service control vocabulary shared by the service layer (ServiceManager, the console's
// side) and ServiceHost (the service's side): states, control codes, the status record and the
// Windows error numbers the console turns into names.
//
// The numbers are the Windows ones on purpose: the console reports failures by these codes and
// its messages stay as written. Plain values; no locking concerns.
#pragma once

#include <sys/types.h>

#include <QString>
#include <cstdint>

namespace platform {

// Current states of a service.
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
constexpr uint32_t SERVICE_PAUSED = 7;

// Control codes delivered to a service's control handler.
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

// Controls-accepted bits and the service type of an own-process service.
constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
constexpr uint32_t SERVICE_WIN32 = 0x30;

// Error numbers returned by the service layer (Windows values).
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;              // ERROR_FILE_NOT_FOUND
constexpr uint32_t kErrorPathNotFound = 3;              // ERROR_PATH_NOT_FOUND
constexpr uint32_t kErrorAccessDenied = 5;              // ERROR_ACCESS_DENIED
constexpr uint32_t kErrorInvalidParameter = 87;         // ERROR_INVALID_PARAMETER
constexpr uint32_t kErrorServiceRequestTimeout = 1053;  // ERROR_SERVICE_REQUEST_TIMEOUT
constexpr uint32_t kErrorServiceNoThread = 1054;        // ERROR_SERVICE_NO_THREAD
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;  // ERROR_SERVICE_ALREADY_RUNNING
constexpr uint32_t kErrorServiceDoesNotExist = 1060;    // ERROR_SERVICE_DOES_NOT_EXIST
constexpr uint32_t kErrorServiceNotActive = 1062;       // ERROR_SERVICE_NOT_ACTIVE
constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
constexpr uint32_t kErrorServiceExists = 1073;  // ERROR_SERVICE_EXISTS

// The record a service reports and a query returns (SERVICE_STATUS plus the process id).
struct ServiceStatus {
    uint32_t serviceType = SERVICE_WIN32;
    uint32_t currentState = SERVICE_STOPPED;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    pid_t processId = 0;  // 0 when no process runs (or none has reported yet)
};

// True for the states in which the console treats a service as running.
inline bool IsRunningState(uint32_t state) {
    return state == SERVICE_RUNNING || state == SERVICE_START_PENDING;
}

// The status record as text ("state=4\ncheckpoint=0\n...") and back. Parsing ignores unknown
// keys and returns false when the text holds no state.
QByteArray FormatServiceStatus(const ServiceStatus& status);
bool ParseServiceStatus(const QByteArray& text, ServiceStatus* status);

}  // namespace platform
