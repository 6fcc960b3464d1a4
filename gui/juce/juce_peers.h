// Inside the toolkit layer: the makers of the JUCE peers, which the
// toolkit's peer factory (juce_factory.cpp) calls, and the text conversions
// between the layer's 8-bit strings and the toolkit's.
#ifndef KOLVA_GUI_JUCE_PEERS_H
#define KOLVA_GUI_JUCE_PEERS_H

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>

#include "gui/kolva_peer.h"

namespace KolvaCpp {

// A toolkit string of an 8-bit text: UTF-8 when the bytes are valid UTF-8,
// otherwise each byte as one Latin-1 character (so no text is refused).
juce::String toJuceString(const std::string& text);
// The UTF-8 bytes of a toolkit string.
inline std::string toStdString(const juce::String& text) { return text.toStdString(); }

FontPeer* makeJuceFontPeer(float height, int styleFlags);

}  // namespace KolvaCpp

#endif  // KOLVA_GUI_JUCE_PEERS_H
