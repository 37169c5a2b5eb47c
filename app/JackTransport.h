#pragma once
// The "JACK Transport" choice as the settings keep it. Main thread.
#include <QString>

#include "platform/audio/Transport.h"

namespace tb {

platform::audio::TransportMode storedJackTransport();  // off when none is stored
void storeJackTransport(platform::audio::TransportMode mode);
// "Off", "Follow", "Lead"
QString jackTransportTitle(platform::audio::TransportMode mode);

}  // namespace tb
