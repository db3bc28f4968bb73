#pragma once

class QString;
class QWidget;

namespace tessaly {

// A plain QWidget shown as a window of its own is published to screen readers as a filler
// (the role of a widget inside a window). This one is published as a window, named by its
// title. Call it in the constructor, before anything asks for the widget's accessible object.
void publishAsWindow(QWidget* window);

// A framed box (a QFrame) is published as a frame, the role of a top-level window, without a
// name. This one is published as a named group of the controls inside it. Call it before
// anything asks for the widget's accessible object.
void publishAsGroup(QWidget* box, const QString& name);

}  // namespace tessaly
