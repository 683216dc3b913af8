// The app root's bridge to QML: login page or home shell by the panel
// token, the locale (a change loads the new one and re-creates the root's
// layers), the text-scale limit, the window's size when it is resized and
// the hover that resumes paused rendering; the title bar's window actions;
// the message overlay (GlobalState's message area while it lives).
#pragma once

#include "state/state.hpp"
#include "widgets/global_state.hpp"

#include <QtCore/QAbstractListModel>
#include <QtCore/QObject>
#include <QtGui/QColor>
#include <QtCore/QPointer>
#include <QtGui/QWindow>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix::shell {

// The platform's text scale clamped to 1.0 .. 1.1 (1 when it gives none
// or nonsense); the app's own setting multiplies it further in.
double limitedPlatformTextScale(std::optional<double> platform);

struct RootServices {
  // Pointer moved over the window without a button.
  std::function<void()> resumeRendering;
};

class RootState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the shell")
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)
  Q_PROPERTY(QString localeName READ localeName NOTIFY localeChanged)
  // Moves on every locale change: the root re-creates its layers.
  Q_PROPERTY(int generation READ generation NOTIFY localeChanged)
  Q_PROPERTY(double textScale READ textScale NOTIFY textScaleChanged)
  Q_PROPERTY(double platformTextScale READ platformTextScale NOTIFY textScaleChanged)
  // Where the message overlay starts below the window's top.
  Q_PROPERTY(double overlayTopOffset READ overlayTopOffset NOTIFY overlayTopOffsetChanged)
  // The theme's primary colour (41, 121, 255 when none): the seed of the
  // window's background gradient.
  Q_PROPERTY(QColor primaryColor READ primaryColor NOTIFY primaryColorChanged)
  // "system", "light" or "dark": the window's theme.
  Q_PROPERTY(QString themeMode READ themeMode NOTIFY themeModeChanged)
 public:
  RootState(state::Container& c, RootServices services, QObject* parent = nullptr);

  bool signedIn() const { return signedIn_; }
  QString localeName() const { return localeName_; }
  int generation() const { return generation_; }
  // The app's text scale: its own when enabled, else the limited
  // platform's, clamped to 0.8 .. 1.4.
  double textScale() const;
  double platformTextScale() const { return platform_; }
  double overlayTopOffset() const;
  QColor primaryColor() const;
  QString themeMode() const;

  Q_INVOKABLE void setPlatformTextScale(double scale);
  // The window's new size: width and height stored, top and left kept.
  Q_INVOKABLE void windowResized(double width, double height);
  Q_INVOKABLE void pointerHovered();

 signals:
  void signedInChanged();
  void localeChanged();
  void textScaleChanged();
  void overlayTopOffsetChanged();
  void primaryColorChanged();
  void themeModeChanged();

 private:
  void takeLocale(const std::optional<std::string>& stored);

  state::Container& c_;
  RootServices services_;
  bool signedIn_ = false;
  QString localeName_;
  int generation_ = 0;
  double platform_ = 1.0;
  state::ProviderSubscription tokenSub_, localeSub_, scaleSub_, overlaySub_, primarySub_, modeSub_;
};

// The title bar's window actions over the window; the two flags are read
// when it is made and again at the end of each of its own toggles. The
// window is of fixed size while normal: maximising lifts the limit,
// restoring puts it back.
class WindowTitleBarState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the shell")
  Q_PROPERTY(bool maximized READ maximized NOTIFY maximizedChanged)
  Q_PROPERTY(bool alwaysOnTop READ alwaysOnTop NOTIFY alwaysOnTopChanged)
 public:
  WindowTitleBarState(QWindow* window, QSize normalSize, std::function<void()> onWindowClose,
                      QObject* parent = nullptr);
  bool maximized() const { return maximized_; }
  bool alwaysOnTop() const { return alwaysOnTop_; }

  Q_INVOKABLE void toggleMaximize();
  Q_INVOKABLE void toggleAlwaysOnTop();
  Q_INVOKABLE void minimize();
  // Nothing in full screen.
  Q_INVOKABLE void startMove();
  Q_INVOKABLE void close();

 signals:
  void maximizedChanged();
  void alwaysOnTopChanged();

 private:
  bool windowMaximized() const;
  bool windowOnTop() const;
  void setMaximized(bool v);
  void setOnTop(bool v);

  QPointer<QWindow> window_;
  QSize normal_;
  std::function<void()> onWindowClose_;
  bool maximized_ = false;
  bool alwaysOnTop_ = false;
};

// The overlay's list: the messages on screen, the last one shown. It owns
// the message manager; while it lives it is GlobalState's message area,
// and going it cancels the manager's removal timers.
class MessageOverlayModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the shell")
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(QString lastText READ lastText NOTIFY countChanged)
  Q_PROPERTY(QString lastId READ lastId NOTIFY countChanged)
  Q_PROPERTY(QString lastActionLabel READ lastActionLabel NOTIFY countChanged)
 public:
  enum Role { IdRole = Qt::UserRole + 1, TextRole, ActionLabelRole };
  MessageOverlayModel(state::Scheduler& scheduler, widgets::GlobalState* global, QObject* parent = nullptr);
  ~MessageOverlayModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return int(shown_.size()); }
  QString lastText() const;
  QString lastId() const;
  QString lastActionLabel() const;

  widgets::MessageManager& manager() { return *manager_; }
  // A swipe: the message goes.
  Q_INVOKABLE void dismiss(const QString& id);
  // The action button: the message goes first, then its callback runs.
  Q_INVOKABLE void pressAction(const QString& id);

 signals:
  void countChanged();

 private:
  void take(const std::vector<widgets::CommonMessage>& shown);

  widgets::GlobalState* global_;
  std::vector<widgets::CommonMessage> shown_;
  std::unique_ptr<widgets::MessageManager> manager_;
};

}  // namespace tarvix::shell
