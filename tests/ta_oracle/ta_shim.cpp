// Test-only C entry points over the indicator library, loaded with ctypes by
// the oracle tests and the benchmark. One generic call by function name keeps
// the Python side a table.
#include <cstdint>
#include <cstring>
#include <utility>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ta/ta.h"

namespace {

using namespace vorel::ta;

using Outputs = std::vector<Series>;
// Parameters arrive as one array of doubles and are read by position. `i` and `t` truncate toward
// zero to int64 and int, and `d` passes the double through.
struct Args {
    std::vector<Input> in;
    const double* params;
    int n_params;
    std::int64_t i(int k) const { return static_cast<std::int64_t>(params[k]); }
    int t(int k) const { return static_cast<int>(params[k]); }
    double d(int k) const { return params[k]; }
};
using Fn = std::function<TaResult<Outputs>(const Args&)>;
using LookbackFn = std::function<TaResult<std::size_t>(const Args&)>;

// Outputs are moved into the handle: a braced list would copy each series.
template <class... S>
Outputs moved(S&&... series) {
    // The vector is reserved to the exact count, then filled by moving each series in argument
    // order with a fold expression.
    Outputs out;
    out.reserve(sizeof...(S));
    (out.push_back(std::move(series)), ...);
    return out;
}

// The library error is forwarded unchanged, so the caller still sees its kind and message.
TaResult<Outputs> one(TaResult<Series> r) {
    if (!r) return std::unexpected(r.error());
    return moved(std::move(*r));
}
// Each overload fixes the output order that callers index by: MAMA gives mama then fama. The
// others follow the field order written in each.
TaResult<Outputs> many(TaResult<MamaOutput> r) {
    if (!r) return std::unexpected(r.error());
    return moved(std::move(r->mama), std::move(r->fama));
}
TaResult<Outputs> many(TaResult<MacdOutput> r) {
    if (!r) return std::unexpected(r.error());
    return moved(std::move(r->macd), std::move(r->signal), std::move(r->hist));
}
TaResult<Outputs> many(TaResult<BbandsOutput> r) {
    if (!r) return std::unexpected(r.error());
    return moved(std::move(r->upper), std::move(r->middle), std::move(r->lower));
}
TaResult<Outputs> many(TaResult<AroonOutput> r) {
    if (!r) return std::unexpected(r.error());
    return moved(std::move(r->up), std::move(r->down));
}
TaResult<Outputs> many(TaResult<StochOutput> r) {
    if (!r) return std::unexpected(r.error());
    return moved(std::move(r->slowk), std::move(r->slowd));
}

// SAREXT takes parameters 0..7 in order. The run and lookback entries share this mapping, so they
// always agree.
SarExtParams sarext_params(const Args& a) {
    return {a.d(0), a.d(1), a.d(2), a.d(3), a.d(4), a.d(5), a.d(6), a.d(7)};
}

// Built once on first use as a function-local static. Each name maps to a pair of callables, run
// first and lookback second. Parameter and input positions are fixed per entry: the period is
// parameter 0 where there is one, and inputs follow the order the indicator expects.
const std::unordered_map<std::string, std::pair<Fn, LookbackFn>>& table() {
    static const std::unordered_map<std::string, std::pair<Fn, LookbackFn>> t = {
#define PERIOD1(NAME, FN)                                                         \
    {NAME,                                                                        \
     {[](const Args& a) { return one(FN(a.in[0], a.i(0))); },                     \
      [](const Args& a) { return FN##_lookback(a.i(0)); }}}
        PERIOD1("SMA", sma), PERIOD1("EMA", ema), PERIOD1("WMA", wma), PERIOD1("DEMA", dema),
        PERIOD1("TEMA", tema), PERIOD1("TRIMA", trima), PERIOD1("KAMA", kama), PERIOD1("RSI", rsi),
        PERIOD1("CMO", cmo), PERIOD1("TRIX", trix), PERIOD1("MOM", mom), PERIOD1("ROC", roc),
        PERIOD1("ROCP", rocp), PERIOD1("ROCR", rocr), PERIOD1("MIDPOINT", midpoint),
#undef PERIOD1
        {"EMA_K", {[](const Args& a) { return one(ema(a.in[0], a.i(0), a.d(1))); },
                   [](const Args& a) { return ema_lookback(a.i(0)); }}},
        {"LINEARREG", {[](const Args& a) { return one(linearreg(a.in[0], a.i(0))); },
                       [](const Args& a) { return linearreg_lookback(a.i(0)); }}},
        {"LINEARREG_INTERCEPT", {[](const Args& a) { return one(linearreg_intercept(a.in[0], a.i(0))); },
                                 [](const Args& a) { return linearreg_lookback(a.i(0)); }}},
        {"LINEARREG_SLOPE", {[](const Args& a) { return one(linearreg_slope(a.in[0], a.i(0))); },
                             [](const Args& a) { return linearreg_lookback(a.i(0)); }}},
        {"LINEARREG_ANGLE", {[](const Args& a) { return one(linearreg_angle(a.in[0], a.i(0))); },
                             [](const Args& a) { return linearreg_lookback(a.i(0)); }}},
        {"TSF", {[](const Args& a) { return one(tsf(a.in[0], a.i(0))); },
                 [](const Args& a) { return linearreg_lookback(a.i(0)); }}},
        {"MAMA", {[](const Args& a) { return many(mama(a.in[0], a.d(0), a.d(1))); },
                  [](const Args& a) { return mama_lookback(a.d(0), a.d(1)); }}},
        {"T3", {[](const Args& a) { return one(t3(a.in[0], a.i(0), a.d(1))); },
                [](const Args& a) { return t3_lookback(a.i(0), a.d(1)); }}},
        {"MA", {[](const Args& a) { return one(ma(a.in[0], a.i(0), a.t(1))); },
                [](const Args& a) { return ma_lookback(a.i(0), a.t(1)); }}},
        {"BBANDS", {[](const Args& a) { return many(bbands(a.in[0], a.i(0), a.d(1), a.d(2), a.t(3))); },
                    [](const Args& a) { return bbands_lookback(a.i(0), a.d(1), a.d(2), a.t(3)); }}},
        {"APO", {[](const Args& a) { return one(apo(a.in[0], a.i(0), a.i(1), a.t(2))); },
                 [](const Args& a) { return apo_lookback(a.i(0), a.i(1), a.t(2)); }}},
        {"PPO", {[](const Args& a) { return one(ppo(a.in[0], a.i(0), a.i(1), a.t(2))); },
                 [](const Args& a) { return ppo_lookback(a.i(0), a.i(1), a.t(2)); }}},
        {"MACD", {[](const Args& a) { return many(macd(a.in[0], a.i(0), a.i(1), a.i(2))); },
                  [](const Args& a) { return macd_lookback(a.i(0), a.i(1), a.i(2)); }}},
        {"MIDPRICE", {[](const Args& a) { return one(midprice(a.in[0], a.in[1], a.i(0))); },
                      [](const Args& a) { return midprice_lookback(a.i(0)); }}},
        {"CORREL", {[](const Args& a) { return one(correl(a.in[0], a.in[1], a.i(0))); },
                    [](const Args& a) { return correl_lookback(a.i(0)); }}},
        {"MINUS_DM", {[](const Args& a) { return one(minus_dm(a.in[0], a.in[1], a.i(0))); },
                      [](const Args& a) { return minus_dm_lookback(a.i(0)); }}},
        {"PLUS_DM", {[](const Args& a) { return one(plus_dm(a.in[0], a.in[1], a.i(0))); },
                     [](const Args& a) { return plus_dm_lookback(a.i(0)); }}},
        {"AROON", {[](const Args& a) { return many(aroon(a.in[0], a.in[1], a.i(0))); },
                   [](const Args& a) { return aroon_lookback(a.i(0)); }}},
        {"AROONOSC", {[](const Args& a) { return one(aroonosc(a.in[0], a.in[1], a.i(0))); },
                      [](const Args& a) { return aroonosc_lookback(a.i(0)); }}},
        {"SAR", {[](const Args& a) { return one(sar(a.in[0], a.in[1], a.d(0), a.d(1))); },
                 [](const Args& a) { return sar_lookback(a.d(0), a.d(1)); }}},
        {"SAREXT", {[](const Args& a) { return one(sarext(a.in[0], a.in[1], sarext_params(a))); },
                    [](const Args& a) { return sarext_lookback(sarext_params(a)); }}},
#define HLC(NAME, FN)                                                                  \
    {NAME,                                                                             \
     {[](const Args& a) { return one(FN(a.in[0], a.in[1], a.in[2], a.i(0))); },        \
      [](const Args& a) { return FN##_lookback(a.i(0)); }}}
        HLC("MINUS_DI", minus_di), HLC("PLUS_DI", plus_di), HLC("DX", dx), HLC("ADX", adx),
        HLC("ATR", atr), HLC("CCI", cci),
#undef HLC
        {"TRANGE", {[](const Args& a) { return one(trange(a.in[0], a.in[1], a.in[2])); },
                    [](const Args&) { return trange_lookback(); }}},
        {"STOCH", {[](const Args& a) {
                       // STOCH reads parameters 0, 1 and 3 as int64 and parameters 2 and 4 as int.
                       return many(stoch(a.in[0], a.in[1], a.in[2], a.i(0), a.i(1), a.t(2), a.i(3), a.t(4)));
                   },
                   [](const Args& a) { return stoch_lookback(a.i(0), a.i(1), a.t(2), a.i(3), a.t(4)); }}},
        {"MFI", {[](const Args& a) { return one(mfi(a.in[0], a.in[1], a.in[2], a.in[3], a.i(0))); },
                 [](const Args& a) { return mfi_lookback(a.i(0)); }}},
        {"AD", {[](const Args& a) { return one(ad(a.in[0], a.in[1], a.in[2], a.in[3])); },
                [](const Args&) { return ad_lookback(); }}},
        {"ADOSC", {[](const Args& a) { return one(adosc(a.in[0], a.in[1], a.in[2], a.in[3], a.i(0), a.i(1))); },
                   [](const Args& a) { return adosc_lookback(a.i(0), a.i(1)); }}},
        {"OBV", {[](const Args& a) { return one(obv(a.in[0], a.in[1])); },
                 [](const Args&) { return obv_lookback(); }}},
        {"BOP", {[](const Args& a) { return one(bop(a.in[0], a.in[1], a.in[2], a.in[3])); },
                 [](const Args&) { return bop_lookback(); }}},
    };
    return t;
}

// Copies at most msg_len − 1 bytes and always terminates, so with msg_len 4, "abcdef" becomes
// "abc". A null or zero-length buffer is left untouched.
void put_message(const std::string& text, char* msg, std::size_t msg_len) {
    if (msg == nullptr || msg_len == 0) return;
    const std::size_t k = std::min(text.size(), msg_len - 1);
    std::memcpy(msg, text.data(), k);
    msg[k] = '\0';
}

// Codes 1–4 follow the listed kinds. A value outside the switch falls through to 9. vorel_ta_run
// uses 0 for success and 5 for an unknown name.
int kind_code(TaErrorKind k) {
    switch (k) {
        case TaErrorKind::InsufficientData: return 1;
        case TaErrorKind::InvalidParameter: return 2;
        case TaErrorKind::MissingInput: return 3;
        case TaErrorKind::LengthMismatch: return 4;
    }
    return 9;
}

// Heap object whose address is the opaque handle returned to C. It keeps the outputs alive until
// vorel_ta_free.
struct Handle {
    Outputs outputs;
};

}  // namespace

extern "C" {

// Runs `name`; returns a handle owning the outputs, or null with *status set to
// the error kind (1 too short, 2 invalid parameter, 3 missing input, 4 length
// mismatch, 5 unknown function) and the display text in msg.
void* vorel_ta_run(const char* name, const double* const* inputs, const std::size_t* lengths, int n_inputs,
                   const double* params, int n_params, int* status, char* msg, std::size_t msg_len) {
    const auto& t = table();
    // The C string is converted to a std::string key for the lookup.
    auto it = t.find(name);
    if (it == t.end()) {
        *status = 5;
        put_message(std::string("unknown function ") + name, msg, msg_len);
        return nullptr;
    }
    // The parameter pointer is only used during this call; nothing keeps it afterwards.
    Args a{{}, params, n_params};
    // One Input is built from each pointer/length pair, in the given order.
    for (int i = 0; i < n_inputs; ++i) a.in.emplace_back(inputs[i], lengths[i]);
    auto r = it->second.first(a);
    if (!r) {
        *status = kind_code(r.error().kind());
        put_message(r.error().message(), msg, msg_len);
        return nullptr;
    }
    *status = 0;
    // Ownership passes to the caller, who must release the handle with vorel_ta_free.
    return new Handle{std::move(*r)};
}

// Reports how many series the run produced; the many() overloads fix their order.
int vorel_ta_output_count(void* h) { return static_cast<int>(static_cast<Handle*>(h)->outputs.size()); }
// The returned pointer stays valid only until the handle is freed.
const double* vorel_ta_output(void* h, int i) { return static_cast<Handle*>(h)->outputs[i].data(); }
// Frees the Handle and every output series along with it.
void vorel_ta_free(void* h) { delete static_cast<Handle*>(h); }

// The lookback, or -1 with the error text in msg.
long long vorel_ta_lookback(const char* name, const double* params, int n_params, char* msg, std::size_t msg_len) {
    const auto& t = table();
    auto it = t.find(name);
    // An unknown name returns -2 and writes no message, which keeps it distinct from a failing
    // lookback at -1.
    if (it == t.end()) return -2;
    // No inputs are supplied, since the lookback callables read only parameters.
    Args a{{}, params, n_params};
    auto r = it->second.second(a);
    if (!r) {
        put_message(r.error().message(), msg, msg_len);
        return -1;
    }
    return static_cast<long long>(*r);
}

}  // extern "C"
