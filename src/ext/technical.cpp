// Operator family: technical. Position of the rolling maximum, quadratic-fit curvature, a
// close-only KDJ J line, the rolling mode and the spread of two simple moving averages. The
// rows; kernels in ext/technical/.
#include "ext/declare.h"
#include "ext/families.h"
#include "ext/technical/kernels.h"

namespace vorel::ext {
namespace {

using technical::Series;
using SeriesResult = Result<Series>;

// Registered in this order; the catalogue lists the family's rows in reverse.
const OperatorDecl kRows[] = {
    {"TSRollingArgMax", "ts", "transform", "TSRollingArgMax($x, window): 滚动最大值索引",
     {series("x"), window("window")}, call_xw<technical::rolling_arg_max>},
    {"TSDeriv2", "ts", "statistic", "TSDeriv2($x, window): 二阶导数, 用于拐点检测",
     {series("x"), window("window")}, call_xw<technical::deriv2>},
    {"TSKdjJ", "ts", "momentum", "TSKdjJ($close, period, k_period): KDJ J 值 3K-2D",
     {series("close"), window("period"), number("k_period")},
     [](const ReadArgs& a) -> SeriesResult {
       return technical::kdj_j(a.series(0), static_cast<size_t>(a.window(1)), a.number(2));
     }},
    {"TSMode", "ts", "transform", "TSMode($x, window): 众数(窗口内出现最多的值)",
     {series("x"), window("window")}, call_xw<technical::mode>},
    {"TSDoubleSma", "ts", "overlap", "TSDoubleSma($x, short, long): 双均线策略信号",
     {series("x"), window("short"), window("long")},
     [](const ReadArgs& a) -> SeriesResult {
       return technical::double_sma(a.series(0), static_cast<size_t>(a.window(1)),
                                    static_cast<size_t>(a.window(2)));
     }},
};

}  // namespace

void register_technical() { register_family(kRows); }

}  // namespace vorel::ext
