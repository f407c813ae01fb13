#include "platform/audio_input.h"

namespace audio_input {

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return "I16";
    case SampleFormat::U16: return "U16";
    case SampleFormat::F32: return "F32";
    case SampleFormat::Other: break;
  }
  return "other";
}

}  // namespace audio_input
