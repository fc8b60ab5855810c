/*
 * Builds a small edit menu for a web view and shows it on right click. install_edit_menu routes
 * the view's context menu signal to edit_menu_for, which returns a menu only for editable content;
 * the chosen entry then triggers the matching action on the view's page.
 */
#include "window/edit_menu.h"

#include <QMenu>
#include <QWebEngineContextMenuRequest>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace quillon {

QMenu* edit_menu_for(QWebEngineView* view, const QWebEngineContextMenuRequest* request) {
  if (!view || !request || !request->isContentEditable()) return nullptr;
  const auto flags = request->editFlags();
  auto* menu = new QMenu(view);
  // popup returns before anything is chosen, so the menu has to delete itself on closing;
  // otherwise each right click would leave one behind as a child of view.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  struct Item {
    const char* text;
    QWebEnginePage::WebAction action;
    QWebEngineContextMenuRequest::EditFlag allowed;
  };
  for (const Item& item : {Item{"剪切", QWebEnginePage::Cut, QWebEngineContextMenuRequest::CanCut},
                           Item{"复制", QWebEnginePage::Copy, QWebEngineContextMenuRequest::CanCopy},
                           Item{"粘贴", QWebEnginePage::Paste, QWebEngineContextMenuRequest::CanPaste},
                           Item{"全选", QWebEnginePage::SelectAll, QWebEngineContextMenuRequest::CanSelectAll}}) {
    QAction* a = menu->addAction(QString::fromUtf8(item.text));
    a->setEnabled(flags.testFlag(item.allowed));
    // The page is looked up when the entry is chosen, so a page replaced meanwhile is respected.
    QObject::connect(a, &QAction::triggered, view, [view, action = item.action] {
      if (view->page()) view->page()->triggerAction(action);
    });
  }
  return menu;
}

void install_edit_menu(QWebEngineView* view) {
  // Without this policy the view does not emit customContextMenuRequested.
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(view, &QWidget::customContextMenuRequested, view, [view](const QPoint& at) {
    if (QMenu* menu = edit_menu_for(view, view->lastContextMenuRequest())) menu->popup(view->mapToGlobal(at));
  });
}

}  // namespace quillon
