#pragma once
// Files dragged over the window. GLFW 3.3 answers the drag-and-drop protocol (XDND) itself and
// reports only the drop; what is being dragged is read here from the same messages as they arrive
// on the window's connection, without answering any of them.
#include <memory>

struct GLFWwindow;

namespace app::toolkit {

class DragOver {
public:
    // Starts watching the window's messages; inert where the window has no X display.
    explicit DragOver(GLFWwindow* window);
    ~DragOver();
    DragOver(const DragOver&) = delete;
    DragOver& operator=(const DragOver&) = delete;

    // After GLFW handled the window's events: takes in the messages that came. True when
    // files_over() changed.
    bool update();
    // A drag that offers files is over the window: from its first position message until it
    // leaves, drops or its source window goes away.
    bool files_over() const;

private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

}  // namespace app::toolkit
