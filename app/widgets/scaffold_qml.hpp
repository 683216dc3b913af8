// The page frame's state for QML: `ScaffoldModel` (search mode, keywords,
// back) inside each PageScaffold, and the singleton `AutoScrollSteps`
// that tells an AutoScrollToEnd what to do after a rebuild.
#pragma once

#include "widgets/scaffold.hpp"

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>
#include <QtQml/QJSValue>
#include <QtQml/QQmlEngine>
#include <QtQml/qqmlregistration.h>

namespace tarvix::widgets {

// Gives QML the page's search, back and keyword state, kept in two plain C++ members, and converts
// between std and Qt types at this edge. Button presses, edits and back gestures run as one step
// inside apply(), which then decides whether to emit changed. The search text travels the other
// way: the callback handed to search_ turns it into the search signal. Keywords are separate and
// have a signal of their own. The two singletons further down hold no state and only turn results
// into maps and strings.
class ScaffoldModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Whether the page gave a search state (then the magnifier shows).
  Q_PROPERTY(bool hasSearch READ hasSearch WRITE setHasSearch NOTIFY changed)
  Q_PROPERTY(bool searching READ searching NOTIFY changed)
  Q_PROPERTY(QString query READ query NOTIFY changed)
  Q_PROPERTY(QStringList keywords READ keywords NOTIFY keywordsChanged)
  // { actions: 0, searchState: { autoAddSearch, query } or null, editState: false }
  Q_PROPERTY(QVariantMap appBarState READ appBarState NOTIFY changed)

 public:
  explicit ScaffoldModel(QObject* parent = nullptr) : QObject(parent) {}

  bool hasSearch() const { return search_.hasSearch(); }
  // Setting the value it already has returns early, so a repeated true does not replace the state
  // and end a running search.
  void setHasSearch(bool on) {
    if (on == hasSearch()) return;
    search_.replace(on ? searchCallback() : std::function<void(const std::string&)>{});
    emit changed();
  }
  bool searching() const { return search_.searching(); }
  // Gives "" both when not searching and when the field is empty; searching tells the two apart.
  QString query() const { return QString::fromStdString(search_.query().value_or("")); }
  QStringList keywords() const {
    QStringList out;
    for (const auto& w : keywords_.words()) out << QString::fromStdString(w);
    return out;
  }

  QVariantMap appBarState() const {
    const auto& state = search_.appBarState();
    return {{QStringLiteral("actions"), int(state.actions)},
            {QStringLiteral("searchState"), searchStateValue(state.searchState)},
            {QStringLiteral("editState"), state.editState}};
  }

  // `change(searchState)` gives the new { autoAddSearch, query } (query
  // null or absent: not searching), null for no search, or undefined to
  // keep the current one; the page's onSearch stays.
  Q_INVOKABLE void updateAppBarSearchState(QJSValue change) {
    QQmlEngine* engine = qmlEngine(this);
    // qmlEngine() is null for an object QML did not create, and without an engine the argument for
    // the script function can't be built.
    if (!change.isCallable() || !engine) return;
    apply([&] {
      search_.update([&](const std::optional<AppBarSearchState>& current) -> SearchStateChange {
        const QJSValue answer = change.call({engine->toScriptValue(searchStateValue(current))});
        // A function that throws counts like undefined: the current state stays.
        if (answer.isUndefined() || answer.isError()) return KeepSearchState{};
        if (answer.isNull()) return std::nullopt;
        // A missing autoAddSearch reads as undefined and so becomes false. The answer can't
        // replace the callback, which is built afresh here.
        AppBarSearchState next{searchCallback(), answer.property(QStringLiteral("autoAddSearch")).toBool(), std::nullopt};
        const QJSValue query = answer.property(QStringLiteral("query"));
        // An empty string still turns search mode on, since only null and undefined leave the
        // query unset. A number is taken as its text: 5 becomes "5".
        if (!query.isNull() && !query.isUndefined()) next.query = query.toString().toStdString();
        return next;
      });
    });
  }

  Q_INVOKABLE void pressSearch() { apply([&] { search_.pressSearch(); }); }
  Q_INVOKABLE void edit(const QString& text) { apply([&] { search_.edit(text.toStdString()); }); }
  Q_INVOKABLE void pressClose() { apply([&] { search_.pressClose(); }); }
  Q_INVOKABLE void clearSearch() { apply([&] { search_.clearSearch(); }); }
  Q_INVOKABLE bool allowBack() {
    bool allowed = true;
    // Runs inside apply() so that a gesture which ends search mode also emits changed, before the
    // caller gets false.
    apply([&] { allowed = search_.allowBack(); });
    return allowed;
  }
  Q_INVOKABLE bool addKeyword(const QString& word) {
    // A refused word emits nothing, so bindings don't rebuild the list for no change.
    if (!keywords_.add(word.toStdString())) return false;
    emit keywordsChanged();
    return true;
  }
  Q_INVOKABLE bool removeKeyword(const QString& word) {
    if (!keywords_.remove(word.toStdString())) return false;
    emit keywordsChanged();
    return true;
  }

 signals:
  void changed();
  void keywordsChanged();
  // Each change of the search text, for the page's onSearch.
  void search(const QString& text);

 private:
  // Captures the bare this pointer. That holds because search_, which stores the callback, is a
  // member and goes away with the model.
  std::function<void(const std::string&)> searchCallback() {
    return [this](const std::string& text) { emit search(QString::fromStdString(text)); };
  }
  static QVariant searchStateValue(const std::optional<AppBarSearchState>& state) {
    // A QVariant holding nullptr reaches script as null; an empty QVariant would arrive as
    // undefined.
    if (!state) return QVariant::fromValue(nullptr);
    return QVariantMap{{QStringLiteral("autoAddSearch"), state->autoAddSearch},
                       {QStringLiteral("query"), state->query ? QVariant(QString::fromStdString(*state->query))
                                                              : QVariant::fromValue(nullptr)}};
  }
  // Takes a snapshot, runs the step, then compares, so the step must finish its work before it
  // returns.
  template <class F>
  void apply(F&& step) {
    const bool was = searching();
    const bool had = hasSearch();
    const auto before = search_.query();
    step();
    // The queries are compared as optionals: opening the search goes from none to "", which counts
    // as a change although the query property reads "" both times.
    if (was != searching() || had != hasSearch() || before != search_.query()) emit changed();
  }

  ScaffoldSearch search_;
  ScaffoldKeywords keywords_;
};

// The compact scopes' button settings at AppTheme's text scale:
// {horizontalPadding, verticalPadding, iconSize, density}.
class CompactButtonsQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(CompactButtons)
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE QVariantMap text() const { return map(compactTextButton()); }
  Q_INVOKABLE QVariantMap icon(double textScale) const { return map(compactIconButton(textScale)); }

 private:
  static QVariantMap map(const CompactButtonStyle& s) {
    return {{QStringLiteral("horizontalPadding"), s.horizontalPadding},
            {QStringLiteral("verticalPadding"), s.verticalPadding},
            {QStringLiteral("iconSize"), s.iconSize},
            {QStringLiteral("density"), s.density}};
  }
};

// Keeps nothing between calls: the caller must remember the previous on/off value and item list
// and pass them in.
class AutoScrollStepsQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(AutoScrollSteps)
  QML_SINGLETON

 public:
  using QObject::QObject;
  // "none", "scrollMarked" or "scroll"; items compared element by element.
  Q_INVOKABLE QString step(bool wasOn, bool isOn, const QVariantList& before, const QVariantList& after) const {
    switch (autoScrollStep(wasOn, isOn, before != after)) {
      case AutoScrollStep::none: return QStringLiteral("none");
      case AutoScrollStep::scrollMarked: return QStringLiteral("scrollMarked");
      case AutoScrollStep::scroll: return QStringLiteral("scroll");
    }
    // Every enumerator returns above; this gives the function a value on the path after the
    // switch.
    return QStringLiteral("none");
  }
};

}  // namespace tarvix::widgets
