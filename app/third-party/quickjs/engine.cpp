/*
 * Runs a script in a QuickJS runtime built for that one call and gives back JSON text or an error
 * message. Both entry points make a Run, which sets the memory, stack and time limits before it
 * creates the context, and which turns a pending exception into text. runMain evaluates the
 * script, parses the configuration, calls main and hands the returned value to objectJson. Values
 * are reference counted by hand, so what a path owns must be released before Run ends.
 */
#include "quickjs/engine.hpp"

extern "C" {
#include "quickjs.h"
}

#include <memory>

namespace tarvix::scriptengine {

namespace {

using Clock = std::chrono::steady_clock;

struct Deadline {
  Clock::time_point at;
  bool passed = false;
};

// QuickJS polls this while it runs script code; a nonzero return stops the script with an
// exception that the script cannot catch. The flag stays set once the time is up, which is how
// failure() tells a timeout from the script's own error.
int interruptWhenLate(JSRuntime*, void* opaque) {
  auto* d = static_cast<Deadline*>(opaque);
  if (Clock::now() >= d->at) d->passed = true;
  return d->passed ? 1 : 0;
}

struct RuntimeDeleter {
  void operator()(JSRuntime* rt) const { JS_FreeRuntime(rt); }
};
struct ContextDeleter {
  void operator()(JSContext* ctx) const { JS_FreeContext(ctx); }
};

// A context with the language's own objects only.
JSContext* newBareContext(JSRuntime* rt) {
  // A raw context starts without the built-in objects, so whatever a script may use has to be
  // added here.
  JSContext* ctx = JS_NewContextRaw(rt);
  if (!ctx) return nullptr;
  JS_AddIntrinsicBaseObjects(ctx);
  JS_AddIntrinsicDate(ctx);
  JS_AddIntrinsicEval(ctx);
  JS_AddIntrinsicStringNormalize(ctx);
  JS_AddIntrinsicRegExp(ctx);
  JS_AddIntrinsicJSON(ctx);
  JS_AddIntrinsicProxy(ctx);
  JS_AddIntrinsicMapSet(ctx);
  JS_AddIntrinsicTypedArrays(ctx);
  JS_AddIntrinsicPromise(ctx);
  return ctx;
}

// Consumes the caller's reference to v, so a caller that still needs the value passes JS_DupValue
// of it. A failed conversion gives an empty string.
std::string takeString(JSContext* ctx, JSValue v) {
  std::string out;
  size_t len = 0;
  if (const char* s = JS_ToCStringLen(ctx, &len, v)) {
    out.assign(s, len);
    JS_FreeCString(ctx, s);
  }
  JS_FreeValue(ctx, v);
  return out;
}

class Run {
 public:
  explicit Run(const EngineLimits& limits) : limits_(limits) {
    rt_.reset(JS_NewRuntime());
    if (!rt_) return;
    JS_SetMemoryLimit(rt_.get(), limits.memoryBytes);
    JS_SetMaxStackSize(rt_.get(), limits.stackBytes);
    deadline_.at = Clock::now() + limits.time;
    // The runtime keeps this address, so deadline_ has to live as long as rt_. The clock is
    // already running here and covers parsing, the call and the JSON output together.
    JS_SetInterruptHandler(rt_.get(), &interruptWhenLate, &deadline_);
    ctx_.reset(newBareContext(rt_.get()));
  }
  ~Run() {
    // Values must go before the context and the runtime.
    ctx_.reset();
    rt_.reset();
  }

  JSContext* ctx() const { return ctx_.get(); }
  bool ready() const { return ctx_ != nullptr; }

  // The pending exception as text; the time limit in our own words.
  EngineResult failure() {
    // Taking the exception also clears it from the context, and the reference is now ours to free
    // on both paths.
    JSValue ex = JS_GetException(ctx());
    if (deadline_.passed) {
      JS_FreeValue(ctx(), ex);
      return {false, "the script ran past its time limit of " + std::to_string(limits_.time.count()) + " ms"};
    }
    std::string text;
    if (JS_IsError(ctx(), ex)) {
      text = takeString(ctx(), JS_DupValue(ctx(), ex));
      JSValue stack = JS_GetPropertyStr(ctx(), ex, "stack");
      if (!JS_IsUndefined(stack)) {
        std::string s = takeString(ctx(), stack);
        if (!s.empty()) text += "\n" + s;
      } else {
        JS_FreeValue(ctx(), stack);
      }
    } else {
      text = "Uncaught " + takeString(ctx(), JS_DupValue(ctx(), ex));
    }
    JS_FreeValue(ctx(), ex);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return {false, text.empty() ? "the script failed" : text};
  }

  // The value as JSON text; it must be a plain object.
  EngineResult objectJson(JSValue v) {
    // v is only borrowed: the caller frees it, whatever the outcome.
    EngineResult out;
    if (!JS_IsObject(v) || JS_IsFunction(ctx(), v)) {
      out = {false, std::string("main returned ") + (JS_IsFunction(ctx(), v) ? "a function" : kindOf(v)) +
                        ", not an object"};
    } else if (JS_IsArray(ctx(), v) > 0) {
      out = {false, "main returned an array, not an object"};
    } else if (JS_IsObject(promise_) && JS_IsInstanceOf(ctx(), v, promise_) > 0) {
      out = {false, "main returned a promise, not an object: it must not be async"};
    } else {
      JSValue text = JS_JSONStringify(ctx(), v, JS_UNDEFINED, JS_UNDEFINED);
      if (JS_IsException(text)) {
        out = failure();
      } else if (!JS_IsString(text)) {
        JS_FreeValue(ctx(), text);
        out = {false, "main returned a value JSON cannot hold"};
      } else {
        out = {true, takeString(ctx(), text)};
        // An object can still turn into other JSON: new Number(5) passes the checks above but
        // gives the text 5, and a toJSON method may return an array.
        if (out.text.empty() || out.text.front() != '{') out = {false, "main returned a value that is not an object"};
      }
    }
    return out;
  }

  // The constructor as the runtime made it, before the script could replace it.
  void keepPromise() {
    JSValue global = JS_GetGlobalObject(ctx());
    promise_ = JS_GetPropertyStr(ctx(), global, "Promise");
    JS_FreeValue(ctx(), global);
  }
  void dropPromise() {
    JS_FreeValue(ctx(), promise_);
    promise_ = JS_UNDEFINED;
  }

 private:
  static const char* kindOf(JSValueConst v) {
    if (JS_IsNumber(v)) return "a number";
    if (JS_IsString(v)) return "a text";
    if (JS_IsBool(v)) return "a boolean";
    if (JS_IsNull(v)) return "null";
    if (JS_IsUndefined(v)) return "nothing";
    return "a value";
  }

  EngineLimits limits_;
  Deadline deadline_;
  std::unique_ptr<JSRuntime, RuntimeDeleter> rt_;
  std::unique_ptr<JSContext, ContextDeleter> ctx_;
  JSValue promise_ = JS_UNDEFINED;
};

}  // namespace

EngineResult runMain(std::string_view script, std::string_view configJson, const EngineLimits& limits) {
  Run run(limits);
  if (!run.ready()) return {false, "the script engine could not start"};
  JSContext* ctx = run.ctx();
  run.keepPromise();
  // The program's last value is `main`, however it was declared (a
  // function, var, let or const); the engine wants a terminated buffer.
  std::string source(script);
  // The leading line break ends a line comment on the script's last line, which would otherwise
  // swallow what follows, and the semicolon closes an unfinished last statement. If main was never
  // declared, reading it throws and the evaluation fails.
  source += "\n;\nmain\n";
  EngineResult out;
  JSValue evaluated = JS_Eval(ctx, source.c_str(), source.size(), "<override>", JS_EVAL_TYPE_GLOBAL);
  if (JS_IsException(evaluated)) {
    out = run.failure();
  } else {
    JSValue main = evaluated;
    std::string json(configJson);
    // Parsed before main is checked, so bad configuration JSON is the error reported when both are
    // wrong.
    JSValue config = JS_ParseJSON(ctx, json.c_str(), json.size(), "<configuration>");
    if (JS_IsException(config)) {
      out = run.failure();
    } else if (!JS_IsFunction(ctx, main)) {
      out = {false, "ReferenceError: main is not defined as a function"};
    } else {
      JSValue result = JS_Call(ctx, main, JS_UNDEFINED, 1, &config);
      if (JS_IsException(result)) out = run.failure();
      else out = run.objectJson(result);
      JS_FreeValue(ctx, result);
    }
    // JS_Call does not take over its function or arguments, so both are freed here; freeing an
    // exception marker does nothing.
    JS_FreeValue(ctx, main);
    JS_FreeValue(ctx, config);
  }
  // The saved constructor is a counted reference too, and must go while the context still exists.
  run.dropPromise();
  return out;
}

EngineResult roundTripJson(std::string_view json, const EngineLimits& limits) {
  Run run(limits);
  if (!run.ready()) return {false, "the script engine could not start"};
  JSContext* ctx = run.ctx();
  std::string text(json);
  JSValue v = JS_ParseJSON(ctx, text.c_str(), text.size(), "<configuration>");
  if (JS_IsException(v)) return run.failure();
  JSValue s = JS_JSONStringify(ctx, v, JS_UNDEFINED, JS_UNDEFINED);
  JS_FreeValue(ctx, v);
  if (JS_IsException(s)) return run.failure();
  return {true, takeString(ctx, s)};
}

}  // namespace tarvix::scriptengine
