// A listener of every kind that records each call as one line of text, for
// tests that check what a widget reported and in which order:
//   "timer", "glcreated", "glrender", "resized W H", "key K",
//   "enter X Y", "exit X Y", "pressed B X Y", "released B X Y",
//   "double B X Y", "moved B X Y", "wheel D X Y" (D as +1 or -1),
//   "label NAME", "slider NAME", "dragstart NAME", "dragend NAME",
//   "button NAME", "checkbox NAME", "combo NAME", "color NAME"
// (NAME is the widget's Component::name). Key presses answer keyAnswer.
#ifndef KOLVA_TESTS_SUPPORT_GUI_RECORDING_LISTENER_H
#define KOLVA_TESTS_SUPPORT_GUI_RECORDING_LISTENER_H

#include <string>
#include <vector>

#include "gui/kolva_event.h"
#include "gui/kolva_widget.h"

namespace KolvaTest {

class RecordingListener : public KolvaCpp::EventListener,
                          public KolvaCpp::LabelListener,
                          public KolvaCpp::SliderListener,
                          public KolvaCpp::ButtonListener,
                          public KolvaCpp::CheckBoxListener,
                          public KolvaCpp::ComboBoxListener,
                          public KolvaCpp::ColorSlidersListener {
 public:
  void onTimer(KolvaCpp::Timer*) override { add("timer"); }
  void onGLContextCreated(KolvaCpp::Canvas*) override { add("glcreated"); }
  void onGLRender(KolvaCpp::Canvas*) override { add("glrender"); }
  void onResized(KolvaCpp::Widget*, int w, int h) override { add("resized", w, h); }
  bool onKeyPressed(KolvaCpp::Widget*, int key) override {
    add("key", key);
    return keyAnswer;
  }
  void onMouseEnter(KolvaCpp::Widget*, int x, int y) override { add("enter", x, y); }
  void onMouseExit(KolvaCpp::Widget*, int x, int y) override { add("exit", x, y); }
  void onMousePressed(KolvaCpp::Widget*, int b, int x, int y) override { add("pressed", b, x, y); }
  void onMouseReleased(KolvaCpp::Widget*, int b, int x, int y) override { add("released", b, x, y); }
  void onMouseDoubleClicked(KolvaCpp::Widget*, int b, int x, int y) override { add("double", b, x, y); }
  void onMouseMoved(KolvaCpp::Widget*, int b, int x, int y) override { add("moved", b, x, y); }
  void onMouseWheel(KolvaCpp::Widget*, double d, int x, int y) override {
    calls.push_back(std::string("wheel ") + (d > 0 ? "+1" : "-1") + " " + std::to_string(x) + " " +
                    std::to_string(y));
  }
  void onLabelChanged(KolvaCpp::Label* l) override { calls.push_back("label " + l->name); }
  void onSliderChanged(KolvaCpp::Slider* s) override { calls.push_back("slider " + s->name); }
  void onSliderDragStarted(KolvaCpp::Slider* s) override { calls.push_back("dragstart " + s->name); }
  void onSliderDragEnded(KolvaCpp::Slider* s) override { calls.push_back("dragend " + s->name); }
  void onButtonClicked(KolvaCpp::Button* b) override { calls.push_back("button " + b->name); }
  void onCheckBoxClicked(KolvaCpp::CheckBox* c) override { calls.push_back("checkbox " + c->name); }
  void onComboBoxChanged(KolvaCpp::ComboBox* c) override { calls.push_back("combo " + c->name); }
  void onColorChanged(KolvaCpp::ColorSliders* c) override { calls.push_back("color " + c->name); }

  // All calls so far, one per line, for failure messages.
  std::string dump() const {
    std::string text;
    for (const std::string& c : calls) text += c + "\n";
    return text;
  }
  // Number of calls equal to text.
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& c : calls) n += c == text ? 1 : 0;
    return n;
  }
  void clear() { calls.clear(); }

  std::vector<std::string> calls;
  bool keyAnswer = true;

 private:
  void add(const char* what) { calls.push_back(what); }
  template <class... Ints>
  void add(const char* what, Ints... values) {
    std::string line = what;
    for (int v : {int(values)...}) line += " " + std::to_string(v);
    calls.push_back(line);
  }
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_SUPPORT_GUI_RECORDING_LISTENER_H
