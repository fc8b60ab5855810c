// Window main's right-click menu: only on an editable field, and only its edit actions (cut,
// copy, paste, select all) in Chinese. Elsewhere a right click shows nothing, so the engine's own
// menu (back, reload, save page, view source) never shows.
#pragma once

class QMenu;
class QWebEngineContextMenuRequest;
class QWebEngineView;

namespace quillon {

// The menu for request in view (parented to view, shown by the caller), or nullptr when the
// request is not on an editable field.
QMenu* edit_menu_for(QWebEngineView* view, const QWebEngineContextMenuRequest* request);

// Makes view show edit_menu_for's menu at a right click instead of the engine's.
void install_edit_menu(QWebEngineView* view);

}  // namespace quillon
