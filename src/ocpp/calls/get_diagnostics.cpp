#include "ocpp/calls/station_call.h"

// A location the station cannot upload to is answered with a CALLERROR;
// otherwise the file transfers make the archive and answer.
void handleGetDiagnostics(const ocpp_frame& call) {
  const char* location = transfer_location(call);
  if (location == nullptr) return;
  station_seams()->GetDiagnostics(call, location);
}
