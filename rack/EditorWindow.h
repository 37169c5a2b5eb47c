#pragma once
// The slot's hold on its plug-in editor window; the windows themselves live with
// the views.
namespace tb {

class EditorWindow {
public:
    virtual ~EditorWindow() = default;
    virtual void close() = 0;
};

}  // namespace tb
