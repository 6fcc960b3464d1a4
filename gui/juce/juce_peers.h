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

ComponentPeer* makeJuceLabelPeer(const std::string& text, bool outlined);
ComponentPeer* makeJuceSliderPeer(int type, bool noTextBox, bool vertical);
ComponentPeer* makeJuceButtonPeer(const std::string& text, int kind);
ComponentPeer* makeJuceCheckBoxPeer(const std::string& text);
ComponentPeer* makeJuceComboBoxPeer();
ComponentPeer* makeJuceLayoutPeer(const std::string& name, bool vertical);
ComponentPeer* makeJuceDialogPeer(const std::string& name, juce::Component* parent, bool modal,
                                  bool resizable, bool escapeCloses);
WindowPeer* makeJuceWindowPeer(Window* owner, const std::string& title, int width, int height);
CanvasPeer* makeJuceCanvasPeer(Canvas* owner);
TimerPeer* makeJuceTimerPeer(Timer* owner);
FontPeer* makeJuceFontPeer(float height, int styleFlags);
// Null, after an ERROR line, when no X server can be reached: the toolkit
// could show no window.
GuiApplicationPeer* makeJuceGuiApplicationPeer(GuiApplication* application);
// Whether an X server can be reached (the DISPLAY of the environment).
bool juceDisplayAvailable();

// The lock of a canvas peer of this toolkit (null for other peers), for
// tests that check who holds it.
juce::CriticalSection* canvasLockOf(CanvasPeer* peer);

}  // namespace KolvaCpp

#endif  // KOLVA_GUI_JUCE_PEERS_H
