#ifndef VELKARA_LIBRARY_SPEECH_TTS_LOCAL_LIP_SYNC_H_
#define VELKARA_LIBRARY_SPEECH_TTS_LOCAL_LIP_SYNC_H_

// Reduces IPA text to the 52 lip-sync symbols sent with synthesised audio.
//
// Example:
//   TranslateToLipSyncPhonemes("həlˈoʊ");  // "həl oʊ"
//
// Thread-safety: a pure function.

#include <string>

namespace velkara::library {

// Stress and length marks become a space, as does every code point outside the supported set; the
// result has exactly as many code points as `ipa`. Never fails.
std::string TranslateToLipSyncPhonemes(const std::string& ipa);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_TTS_LOCAL_LIP_SYNC_H_
