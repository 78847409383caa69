/* The bridge library's C interface (libpadwire.so). The desktop app binds these 25
 * functions by name. Texts returned by the library are released with FreeCString;
 * texts passed in are copied, the library keeps no pointer into caller memory. */
#ifndef PADWIRE_CSHARED_PADWIRE_H_
#define PADWIRE_CSHARED_PADWIRE_H_

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PADWIRE_EXPORT __attribute__((visibility("default")))

/* UDP service. Port 0 means 55555; sensitivity is accepted and has no effect. */
PADWIRE_EXPORT bool StartUDP(int port, double sensitivity, bool debug);
PADWIRE_EXPORT bool StopUDP(void);
PADWIRE_EXPORT bool SetLogFileEnabled(bool enabled);

/* Service advertisement; port 0 means 55555. */
PADWIRE_EXPORT bool StartMulticast(int port);
PADWIRE_EXPORT bool StopMulticast(void);
/* Stops the advertisement, then the UDP service. */
PADWIRE_EXPORT void ShutdownBridge(void);

/* Copies of the id and name of the phone awaiting approval, or null in both. */
PADWIRE_EXPORT void GetPendingConnectionID(char** deviceId, char** deviceName);
/* The next session event as one "|"-joined line, or null when none is queued. */
PADWIRE_EXPORT char* PollConnectionEvent(void);
/* Bit 0: UDP service running; bit 1: advertised; bit 2: a phone is connected. */
PADWIRE_EXPORT int GetStatus(void);
PADWIRE_EXPORT char* GetPollDiagnostics(void);

PADWIRE_EXPORT bool ApproveConnection(const char* deviceId, const char* matchCode);
PADWIRE_EXPORT bool ApproveTrustedConnection(const char* deviceId);
PADWIRE_EXPORT bool RejectConnection(const char* deviceId);

PADWIRE_EXPORT char* GetFirmwareVersion(void);
/* The running server's certificate fingerprint; the empty text while stopped. */
PADWIRE_EXPORT char* GetCertFingerprint(void);
PADWIRE_EXPORT int GetProtocolVersion(void);
PADWIRE_EXPORT void SetHostVersion(const char* version);
PADWIRE_EXPORT char* GetHostVersion(void);

PADWIRE_EXPORT void SetPluginsPath(const char* path);
PADWIRE_EXPORT bool ReloadPlugins(void);
PADWIRE_EXPORT bool SetPollingPolicy(int highMs, int normalMs, int lowMs);
PADWIRE_EXPORT void SetDataPath(const char* path);
/* Comma-separated device ids; blanks around ids and empty items are ignored. */
PADWIRE_EXPORT void SetTrustedClients(const char* deviceIds);
PADWIRE_EXPORT void DropClient(const char* deviceId);

/* Releases a text returned by the library; null is ignored. */
PADWIRE_EXPORT void FreeCString(char* s);

#ifdef __cplusplus
}
#endif

#endif /* PADWIRE_CSHARED_PADWIRE_H_ */
