#pragma once

class QWidget;

namespace tessaly {

// A plain QWidget shown as a window of its own is published to screen readers as a filler
// (the role of a widget inside a window). This one is published as a window, named by its
// title. Call it in the constructor, before anything asks for the widget's accessible object.
void publishAsWindow(QWidget* window);

}  // namespace tessaly
