/*
 * Supplies the default-constructed dictation state, with model id "base".
 */
#include "dictation.h"

namespace dictation {

DictationState initial_state() { return DictationState{}; }

}  // namespace dictation
