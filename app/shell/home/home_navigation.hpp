// The home shell's bridge to QML: the navigation bar's items and selection
// from navigationStateProvider, the page to show from
// currentPageLabelProvider, the back action and the back block.
#pragma once

#include "foundation/enums.hpp"
#include "foundation/state.hpp"
#include "state/state.hpp"

#include <QtCore/QObject>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

class QQmlEngine;
class QQuickItem;

namespace tarvix::shell {

struct HomeServices {
  // Everything that switches pages writes the label through this.
  std::function<void(foundation::PageLabel)> setCurrentPageLabel;
  // A close request: unless exiting or blocked, save and hide to the tray.
  std::function<void()> onWindowClose;
};

class HomeNavigation : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the shell")
  Q_PROPERTY(QVariantList items READ items NOTIFY itemsChanged)
  Q_PROPERTY(int currentIndex READ currentIndex NOTIFY currentIndexChanged)
  Q_PROPERTY(QString currentLabel READ currentLabel NOTIFY currentLabelChanged)
  Q_PROPERTY(bool animateToPage READ animateToPage NOTIFY animateToPageChanged)
  Q_PROPERTY(bool backBlocked READ backBlocked NOTIFY backBlockedChanged)
  Q_PROPERTY(QString offBarSource READ offBarSource NOTIFY offBarSourceChanged)
 public:
  HomeNavigation(state::Container& c, HomeServices services, QObject* parent = nullptr);

  // {label, icon, builder, source, keep, ellipsis, textKey} per item, in
  // order; source is the QML file of the builder's page.
  QVariantList items() const { return items_; }
  int currentIndex() const { return currentIndex_; }
  QString currentLabel() const;
  bool animateToPage() const;
  bool backBlocked() const;
  // The page of the current label when the bar does not list it but the
  // app has its page (the profiles page a link or an add switches to);
  // empty otherwise. The view shows it above the bar's pages.
  QString offBarSource() const { return offBarSource_; }

  // The position of a label in the item list; -1 when not there.
  Q_INVOKABLE int indexOf(const QString& label) const;
  // The position of the current label; -1 when the items lack it.
  Q_INVOKABLE int currentNavigationIndex() const { return indexOf(currentLabel()); }
  Q_INVOKABLE void select(const QString& label);
  // The view size of the layout providers (mobile or desktop items).
  Q_INVOKABLE void setViewSize(double width, double height);
  // The back action; `innerDepth` is the current page's inner navigator
  // depth (0 without one). True when the caller is to pop it; else the
  // close request ran.
  Q_INVOKABLE bool back(int innerDepth);
  Q_INVOKABLE void setBackBlock(bool blocked);

 signals:
  void itemsChanged();
  void currentIndexChanged();
  void currentLabelChanged();
  void animateToPageChanged();
  void backBlockedChanged();
  void offBarSourceChanged();
  // The page view moves to `index` (jump: without animation).
  void pageRequested(int index, bool jump);

 private:
  void takeState(const foundation::NavigationState& s);
  void updateOffBar();

  state::Container& c_;
  HomeServices services_;
  QVariantList items_;
  std::vector<foundation::PageLabel> labels_;
  int currentIndex_ = 0;
  QString offBarSource_;
  foundation::PageLabel label_ = foundation::PageLabel::dashboard;
  state::ProviderSubscription navSub_, labelSub_, animateSub_, blockSub_;
};

// The QML file of a navigation item's builder: its page when the app has
// it, else "PlaceholderPage.qml" (beside the home view).
QString pageSource(const std::string& builder);

// Puts the home shell into the root's content slot of the window's QML
// tree; the bridge is parented to the shell. None when the slot or the
// shell's component is missing (the reason logged).
HomeNavigation* mountHomeShell(QQmlEngine& engine, QQuickItem& contentSlot, state::Container& c,
                               HomeServices services);

}  // namespace tarvix::shell
