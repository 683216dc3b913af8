/*
 * Puts the page actions' questions on the screen by calling QML functions on one helper object,
 * built on first use. For a question, ask() creates a DialogSink, passes it along with the request
 * and suspends until the QML side calls the sink's answer(). The public methods pack the request
 * into a variant and unpack the one that comes back. Notices and failure lists take no sink, so
 * nothing waits for them.
 */
#include "pages/actions/routes_action_ui.hpp"

#include "core/coro.hpp"
#include "widgets/routes_host.hpp"

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>

namespace tarvix::pages::actions {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// The field number is the position in the list given to ask(). An empty string means accepted,
// also for a number out of range or a field without a check.
QString DialogSink::check(int field, const QString& text) const {
  if (field < 0 || field >= static_cast<int>(checks_.size()) || !checks_[field]) return {};
  auto said = checks_[field](text.toStdString());
  return said ? q(*said) : QString();
}

void DialogSink::answer(const QVariant& value) {
  if (!done_) return;
  // Taken out and cleared before it runs, so a second answer, even one made from inside the
  // callback, stops at the test above.
  auto done = std::move(done_);
  done_ = nullptr;
  done(value);
  // Deferred, because the QML call that brought the answer may still be using this object.
  deleteLater();
}

RoutesActionUi::RoutesActionUi(QQmlEngine& engine, RoutesHooks hooks) : engine_(&engine), hooks_(std::move(hooks)) {}

RoutesActionUi::~RoutesActionUi() = default;

QObject* RoutesActionUi::helper() {
  // A failed creation leaves helper_ empty, so the next call tries again.
  if (helper_ || !engine_) return helper_.get();
  QQmlComponent make(engine_);
  make.setData(QByteArrayLiteral("import Tarvix.Pages.Actions\nActionDialogs {}\n"),
               QUrl(QStringLiteral("qrc:/tarvix/action_dialogs_host.qml")));
  helper_.reset(make.create());
  if (!helper_) qWarning("page actions: %s", qPrintable(make.errorString()));
  return helper_.get();
}

QCoro::Task<QVariant> RoutesActionUi::ask(const char* function, QVariant request, std::vector<FieldCheck> checks) {
  core::Completion<QVariant> answered;
  QObject* h = helper();
  if (!h) co_return QVariant();
  auto* sink = new DialogSink(std::move(checks), [answered](QVariant v) mutable { answered.complete(std::move(v)); });
  // The sink has no parent; C++ ownership keeps the JavaScript collector off it until answer()
  // schedules its deletion.
  QQmlEngine::setObjectOwnership(sink, QQmlEngine::CppOwnership);
  QVariant route;
  const bool called = QMetaObject::invokeMethod(h, function, Q_RETURN_ARG(QVariant, route), Q_ARG(QVariant, request),
                                                Q_ARG(QVariant, QVariant::fromValue<QObject*>(sink)));
  if (!called || route.value<QObject*>() == nullptr) {
    // Nothing was shown (no navigator yet, the call threw): dismissed.
    sink->answer(QVariant());
  }
  QVariant value = co_await answered;
  co_return value;
}

QCoro::Task<bool> RoutesActionUi::confirm(std::string message) {
  auto asking = ask("confirm", q(message), {});
  QVariant v = co_await std::move(asking);
  // A dismissed dialog gives an invalid variant, which reads as false.
  co_return v.toBool();
}

void RoutesActionUi::inform(std::string message) {
  if (QObject* h = helper()) {
    QVariant route;
    QMetaObject::invokeMethod(h, "inform", Q_RETURN_ARG(QVariant, route), Q_ARG(QVariant, q(message)));
  }
}

QCoro::Task<std::optional<std::string>> RoutesActionUi::editText(TextEditRequest request) {
  QVariantMap m{{"title", q(request.title)}, {"value", q(request.value)}, {"label", q(request.label)},
                {"hint", q(request.hint)}};
  auto asking = ask("editText", m, {request.check});
  QVariant v = co_await std::move(asking);
  if (!v.isValid() || v.isNull()) co_return std::nullopt;
  co_return v.toString().toStdString();
}

QCoro::Task<std::optional<KeyValueAnswer>> RoutesActionUi::editKeyValue(KeyValueEditRequest request) {
  QVariantMap m{{"title", q(request.title)}, {"hasKey", request.hasKey},       {"keyLabel", q(request.keyLabel)},
                {"key", q(request.key)},     {"valueLabel", q(request.valueLabel)}, {"value", q(request.value)}};
  const bool hasKey = request.hasKey;
  // The order fixes the field numbers for check(): 0 is the value, 1 the key.
  auto asking = ask("editKeyValue", m, {request.valueCheck, request.keyCheck});
  QVariant v = co_await std::move(asking);
  if (!v.isValid() || v.isNull()) co_return std::nullopt;
  // Without a key the answer is the bare value; with one it is a list of key, then value.
  if (!hasKey) co_return KeyValueAnswer{.value = v.toString().toStdString()};
  const QVariantList pair = v.toList();
  if (pair.size() != 2) co_return std::nullopt;
  co_return KeyValueAnswer{.key = pair[0].toString().toStdString(), .value = pair[1].toString().toStdString()};
}

QCoro::Task<std::optional<foundation::Rule>> RoutesActionUi::editRule(std::optional<foundation::Rule> rule) {
  if (!hooks_.editRule) co_return std::nullopt;
  auto asking = hooks_.editRule(std::move(rule));
  auto edited = co_await std::move(asking);
  co_return edited;
}

void RoutesActionUi::openEditor(EditorRequest request) {
  if (hooks_.openEditor) hooks_.openEditor(std::move(request));
}

void RoutesActionUi::showFailures(FailureRows rows) {
  QObject* h = helper();
  if (!h) return;
  QVariantList list;
  // push_back nests each pair, so one failure a, b gives [[a, b]]; append would join the pair's
  // items into the outer list.
  for (const auto& [name, message] : rows) list.push_back(QVariantList{q(name), q(message)});
  QVariant route;
  QMetaObject::invokeMethod(h, "showFailures", Q_RETURN_ARG(QVariant, route), Q_ARG(QVariant, list));
}

widgets::FailureDisplay RoutesActionUi::failureDisplay() {
  // The callback captures a guarded pointer, not this, and does nothing once the engine has gone.
  QPointer<QQmlEngine> engine = engine_;
  return widgets::globalFailureDisplay([engine](std::string_view title, std::string_view text) {
    if (engine)
      widgets::openMessageDialog(*engine, q(std::string(title)), q(std::string(text)), true,
                                 [](std::optional<bool>) {});
  });
}

}  // namespace tarvix::pages::actions
