// The peer interfaces of the GUI layer and the factory functions that make
// the peers.
//
// Every widget of kolva_widget.h holds a peer: an object behind one of the
// interfaces below. The peers are the only code that talks to the toolkit
// (JUCE, gui/juce); a port to another toolkit replaces the implementations
// and the factories, never these slot orders and contracts.
//
// Where the factories get their peers: the factory functions ask the
// installed PeerFactory, by default the toolkit's own. A test installs
// another one (setPeerFactory) before it builds widgets, so the same widget
// and application code runs over fake peers (tests/support/gui).
//
// Ownership: component peers are owned by their widget (or by the layout,
// dialog or window peer that took the widget); a CanvasPeer by the window
// peer that shows it; a TimerPeer by its Timer; a WindowPeer by its Window,
// which may lose it earlier; a GuiApplicationPeer by the toolkit's runner,
// which deletes it when its message loop ends; a FontPeer by the Font that
// made it.
//
// Threading: message thread only, peers and factories alike.
#ifndef KOLVA_GUI_PEER_H
#define KOLVA_GUI_PEER_H

#include <memory>
#include <string>
#include <vector>

#include "kernel/core/kolva_geometry.h"

namespace juce {
class Component;
class Timer;
class JUCEApplication;
}  // namespace juce

namespace KolvaCpp {

class Component;
class Canvas;
class Timer;
class Window;
class GuiApplication;
class Image;

// What a peer shows on screen: the toolkit's component (null for peers that
// show nothing, such as test doubles).
using NativeComponent = juce::Component;

// Base of every component peer. The interface reports no errors.
class ComponentPeer {
 public:
  // Releases the event bridge and the toolkit component (and whatever the
  // peer took ownership of).
  virtual ~ComponentPeer() = default;
  // Stores the owning Component (null: detached). Typed notifications of
  // the toolkit reach the owner's typed listener through a run-time cast of
  // this owner to Label, Slider, Button, CheckBox or ComboBox.
  virtual void setOwner(Component* owner) = 0;
  // The toolkit component that shows this peer (parents dialogs, places
  // children in layouts, carries listeners).
  virtual NativeComponent* getNativeComponent() = 0;
  virtual void setVisible(bool visible) = 0;
  virtual bool isVisible() = 0;
  virtual void setEnabled(bool enabled) = 0;
  virtual bool isEnabled() = 0;
  // When the owner has an eventListener, connects the toolkit's mouse, key
  // and resize input of this component to it (replacing an earlier
  // connection: events never double); otherwise nothing.
  virtual void enableEvents() = 0;
  // Current size in pixels.
  virtual double getHeight() = 0;
  virtual double getWidth() = 0;
};

class LabelPeer : public ComponentPeer {
 public:
  // Shows the text; with notify the LabelListener hears of it.
  virtual void setText(const std::string& text, bool notify) = 0;
  // The text shown (not the text being typed in an open editor).
  virtual std::string getText() = 0;
  virtual void setEditable(bool editOnSingleClick, bool editOnDoubleClick,
                           bool lossOfFocusDiscardsChanges) = 0;
  // Opens the text editor now.
  virtual void showEditor() = 0;
};

class SliderPeer : public ComponentPeer {
 public:
  // The range with that step. A range whose maximum is not above its
  // minimum is refused: the previous range stays.
  virtual void setRange(double minimum, double maximum, double step) = 0;
  // Single or middle value; with notify the change is reported on a later
  // turn of the message loop.
  virtual void setValue(double value, bool notify) = 0;
  // Lower and upper thumb; may push the other thumbs.
  virtual void setMinValue(double value, bool notify) = 0;
  virtual void setMaxValue(double value, bool notify) = 0;
  virtual double getMinimum() = 0;
  virtual double getMaximum() = 0;
  virtual double getValue() = 0;
  virtual double getMinValue() = 0;
  virtual double getMaxValue() = 0;
};

class ButtonPeer : public ComponentPeer {
 public:
  // Text of a text button; an image button does nothing.
  virtual void setText(const std::string& text) = 0;
  // Button colour, channels 0 to 1; an image button does nothing.
  virtual void setColor(float red, float green, float blue, float alpha) = 0;
};

// Distinct types for the factory's two button kinds; no slots of their own.
class TextButtonPeer : public ButtonPeer {};
class ImageButtonPeer : public ButtonPeer {};

class CheckBoxPeer : public ComponentPeer {
 public:
  virtual bool isChecked() = 0;
  // When the state changes and notify is set, the change is reported like a
  // click.
  virtual void setChecked(bool state, bool notify) = 0;
};

class ComboBoxPeer : public ComponentPeer {
 public:
  virtual std::string getText() = 0;
  // Selects the matching item or shows the text; a change message only with
  // notify (delivered on a later turn of the message loop).
  virtual void setText(const std::string& text, bool notify) = 0;
  // The user may type a text.
  virtual void setEditable(bool editable) = 0;
  // Removes all items; a change message only with notify.
  virtual void clear(bool notify) = 0;
  // Appends an item whose id is the item count before the call plus 1.
  virtual void addItem(const std::string& text) = 0;
  virtual int getNumItems() = 0;
};

class LayoutPeer : public ComponentPeer {
 public:
  // Adds a child (with a resizer bar before it when asked and the layout is
  // not empty) and takes ownership of it.
  virtual void addComponent(Component* component, bool withResizerBar) = 0;
  // Sizes computed from the visible children: minimum, maximum, preferred
  // width, then minimum, maximum, preferred height.
  virtual double getMinimumWidth() = 0;
  virtual double getMaximumWidth() = 0;
  virtual double getPreferredWidth() = 0;
  virtual double getMinimumHeight() = 0;
  virtual double getMaximumHeight() = 0;
  virtual double getPreferredHeight() = 0;
  // True when no child is visible (an empty layout too).
  virtual bool allChildrenHidden() = 0;
};

class DialogPeer : public ComponentPeer {
 public:
  // Places the content and takes ownership of it (null changes nothing; a
  // previous content is deleted).
  virtual void setContent(Component* content) = 0;
  // Background colour, channels 0 to 1.
  virtual void setColor(float red, float green, float blue, float alpha) = 0;
  // Shows the dialog; a modal dialog runs the toolkit's modal loop and
  // answers the result given to exitModal (0 when closed otherwise), a
  // non-modal one answers 0 at once. After a modal loop the dialog and this
  // peer may be gone: callers touch neither afterwards.
  virtual int runModal() = 0;
  // Ends the modal state with 0 and hides the dialog.
  virtual void close() = 0;
  // Ends the modal state with the result and deletes the owning Dialog
  // (and so this peer).
  virtual void exitModal(int result) = 0;
};

class WindowPeer {
 public:
  // Deletes the panes with their children, the canvas's native component
  // and the menu machinery; clears the owner's peer.
  virtual ~WindowPeer() = default;
  // Not called in this system: the window peer then forgets its owner,
  // whatever it is given (its owner comes from the factory).
  virtual void setOwner(Window* owner) = 0;
  // Shows the canvas's native component in the centre and lays out; the
  // window peer owns it from then on.
  virtual void setCanvas(Canvas* canvas) = 0;
  // Adds a component to pane 0 "LEFTPANE", 1 "RIGHTPANE", 2 "TOPPANE" or any
  // other value "BOTPANE"; the pane owns it.
  virtual void addToPane(Component* component, int pane, bool withResizerBar) = 0;
  // Re-reads commands and menu bar from the owner.
  virtual void refreshMenu() = 0;
  // With window buttons (GuiApplication::hasWindowButtons) deletes this
  // peer; in every case asks the application to quit.
  virtual void close() = 0;
  // Modal file choosers: the chosen path, or an empty string when cancelled.
  virtual std::string browseFileToOpen(const std::string& title, const std::string& pattern) = 0;
  virtual std::string browseFileToSave(const std::string& title, const std::string& pattern) = 0;
  // Modal information box.
  virtual void showMessage(const std::string& title, const std::string& message) = 0;
  // The top-level window.
  virtual NativeComponent* getNativeComponent() = 0;
  // Recomputes the panes and lays them out now.
  virtual void relayout() = 0;
};

// The OpenGL surface. makeCurrent, swapBuffers and release do nothing while
// the peer has no owner (its Canvas is gone).
class CanvasPeer {
 public:
  // Clears the owner's peer.
  virtual ~CanvasPeer() = default;
  // Null detaches the peer from a Canvas that goes away.
  virtual void setOwner(Canvas* owner) = 0;
  // Takes the canvas lock (recursive: nested calls on the message thread do
  // not block) and makes the OpenGL context current, creating it first when
  // there is none; a new context is reported through
  // EventListener::onGLContextCreated before this returns.
  virtual void makeCurrent() = 0;
  virtual void swapBuffers() = 0;
  // Gives the lock back; one release per makeCurrent.
  virtual void release() = 0;
  virtual int getWidth() = 0;
  virtual int getHeight() = 0;
  virtual NativeComponent* getNativeComponent() = 0;
};

class TimerPeer {
 public:
  // Stops the timer.
  virtual ~TimerPeer() = default;
  virtual void setOwner(Timer* owner) = 0;
  // Each tick calls EventListener::onTimer of the owner.
  virtual void start(int milliseconds) = 0;
  virtual void stop() = 0;
  // 0 when stopped.
  virtual int getInterval() = 0;
  // The toolkit timer (null for peers without one).
  virtual juce::Timer* getNativeTimer() = 0;
};

// Text rendered into images for textures.
class FontPeer {
 public:
  virtual ~FontPeer() = default;
  // Width of the text in pixels.
  virtual int getTextWidth(const std::string& text) = 0;
  // The font height in pixels (the text does not matter).
  virtual int getHeight(const std::string& text) = 0;
  // An 8-bit RGBA image of width x height, transparent except for the text
  // in the colour (channels 0 to 1, alpha premultiplied), drawn at the
  // bottom left; rows bottom first, as OpenGL textures expect. The same
  // Image object is refilled by every call: a caller that keeps the pixels
  // copies them. An empty pointer for a negative size or a size the memory
  // cannot hold; 0 x 0 gives an image without samples.
  virtual std::shared_ptr<Image> renderText(const std::string& text, float red, float green, float blue,
                                            float alpha, int width, int height) = 0;
  // As renderText with several texts, text i drawn into the box (x, y,
  // width, font height) of positions[i] under the toolkit's justification
  // flags (left 1, right 2, horizontally centred 4, top 8, bottom 16,
  // vertically centred 32). Draws min(texts, positions) entries.
  virtual std::shared_ptr<Image> renderTexts(const std::vector<std::string>& texts, float red, float green,
                                             float blue, float alpha, const std::vector<Point3d>& positions,
                                             int justification, int width, int height) = 0;
};

class GuiApplicationPeer {
 public:
  virtual ~GuiApplicationPeer() = default;
  // Start-up report and GuiApplication::onInit; re-entrant calls return at
  // once.
  virtual void initialise() = 0;
  // "Shutting down application..." and GuiApplication::onShutdown;
  // re-entrant calls return at once.
  virtual void shutdown() = 0;
  // Runs the toolkit's application: initialise, the message loop until a
  // quit, shutdown, then deletes this peer. Answers the toolkit's exit code.
  virtual int run(int argc, char** argv) = 0;
  // The main monitor's work area.
  virtual int getScreenWidth() = 0;
  virtual int getScreenHeight() = 0;
  virtual void setApplication(GuiApplication* application) = 0;
  virtual juce::JUCEApplication* getNativeApplication() = 0;
};

// Where the factory functions below get their peers. Each operation has the
// contract of the factory function of the same name.
class PeerFactory {
 public:
  virtual ~PeerFactory() = default;
  virtual ComponentPeer* createLabelPeer(const std::string& text, bool outlined) = 0;
  virtual ComponentPeer* createSliderPeer(int type, bool noTextBox, bool vertical) = 0;
  virtual ComponentPeer* createButtonPeer(const std::string& text, int kind) = 0;
  virtual ComponentPeer* createCheckBoxPeer(const std::string& text) = 0;
  virtual ComponentPeer* createComboBoxPeer() = 0;
  virtual ComponentPeer* createLayoutPeer(const std::string& name, bool vertical) = 0;
  virtual ComponentPeer* createDialogPeer(const std::string& name, NativeComponent* parent, bool modal,
                                          bool resizable, bool escapeCloses) = 0;
  virtual WindowPeer* createWindowPeer(Window* owner, const std::string& title, int width, int height) = 0;
  virtual CanvasPeer* createCanvasPeer(Canvas* owner) = 0;
  virtual TimerPeer* createTimerPeer(Timer* owner) = 0;
  virtual FontPeer* createFontPeer(float height, int styleFlags) = 0;
  virtual GuiApplicationPeer* createGuiApplicationPeer(GuiApplication* application) = 0;
  virtual int getKeyModifiers() = 0;
  virtual bool showConfirmBox(int icon, Window* parent, const std::string& title, const std::string& message,
                              const std::string& button1, const std::string& button2) = 0;
};

// The toolkit's own factory (JUCE); always there.
PeerFactory* getToolkitPeerFactory();
// The factory the functions below use now.
PeerFactory* getPeerFactory();
// Installs factory (null: the toolkit's) and answers the one installed
// before. Call it on the message thread while no widget is being built.
PeerFactory* setPeerFactory(PeerFactory* factory);

// The factories. Component peers are made without an owner (the widget's
// constructor registers itself); window, canvas and timer peers receive
// theirs here. Each answers null only when it cannot make the peer.
ComponentPeer* createLabelPeer(const std::string& text, bool outlined);
// type 0 one value, 1 two values, 2 three values.
ComponentPeer* createSliderPeer(int type, bool noTextBox, bool vertical);
// kind 0 a TextButtonPeer, 1 an ImageButtonPeer, any other kind null.
ComponentPeer* createButtonPeer(const std::string& text, int kind);
ComponentPeer* createCheckBoxPeer(const std::string& text);
ComponentPeer* createComboBoxPeer();
ComponentPeer* createLayoutPeer(const std::string& name, bool vertical);
// parent: the native component of the parent window's peer, or null.
ComponentPeer* createDialogPeer(const std::string& name, NativeComponent* parent, bool modal, bool resizable,
                                bool escapeCloses);
WindowPeer* createWindowPeer(Window* owner, const std::string& title, int width, int height);
// Pixel format 8 bits per colour, 8 alpha, 16 depth, 0 stencil.
CanvasPeer* createCanvasPeer(Canvas* owner);
TimerPeer* createTimerPeer(Timer* owner);
// styleFlags: the toolkit's font styles, bold 1, italic 2, underlined 4.
FontPeer* createFontPeer(float height, int styleFlags);
// Also installs the toolkit's application-creation hook, so that the
// toolkit runs this peer instead of making an application of its own.
// Null when the toolkit could show no window (no display to reach).
GuiApplicationPeer* createGuiApplicationPeer(GuiApplication* application);

// A modal box with two buttons, parented to the native component of the
// parent window's peer (or none); true when the first button is chosen.
// icon: 0 none, 1 question, 2 warning, 3 information. Empty button texts
// become the toolkit's own "ok" and "cancel".
bool showConfirmBox(int icon, Window* parent, const std::string& title, const std::string& message,
                    const std::string& button1, const std::string& button2);

}  // namespace KolvaCpp

#endif  // KOLVA_GUI_PEER_H
