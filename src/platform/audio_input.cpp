/*
 * Gives access to audio input through a host that comes from a separate module file, and names
 * sample formats as text.
 */
#include "platform/audio_input.h"

#include <cstdio>

#include "core/shared_module.h"

namespace audio_input {

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return "I16";
    case SampleFormat::U16: return "U16";
    case SampleFormat::F32: return "F32";
    // Leaves the switch for the shared return below, which also covers values outside the
    // enumerators.
    case SampleFormat::Other: break;
  }
  return "other";
}

namespace {

class ModuleHost final : public Host {
 public:
  explicit ModuleHost(std::string file) : host_(std::move(file), kHostEntry, kHostAbi) {}

  // A module that cannot be had is reported on stderr and answered with null, so callers must
  // check the pointer.
  std::unique_ptr<InputDevice> default_input_device() override {
    auto host = host_.get();
    if (!host) {
      std::fprintf(stderr, "korvanth: no audio input: %s\n", host.error().c_str());
      return nullptr;
    }
    return (*host)->default_input_device();
  }

 private:
  shared_module::Lazy<Host> host_;
};

}  // namespace

std::shared_ptr<Host> module_host(std::string file) { return std::make_shared<ModuleHost>(std::move(file)); }

}  // namespace audio_input
