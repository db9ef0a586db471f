#ifndef VELKARA_LIBRARY_SPEECH_REMOTE_SPEECH_CALL_H_
#define VELKARA_LIBRARY_SPEECH_REMOTE_SPEECH_CALL_H_

// Where the remote speech clients connect; channels and call contexts come from
// library/core/remote_call.h.

namespace velkara::library {

// The speech services' TLS endpoint when "VELKARA_ENDPOINT" is not set.
inline constexpr char kDefaultSpeechEndpoint[] = "api.velkara.ai:443";

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_REMOTE_SPEECH_CALL_H_
