// evaluate_drawing_prices_cmd: the named price levels of one drawing at a fractional bar index,
// as the drawing evaluation computes them; a drawing without levels there answers {}.

#include <vector>

#include "kx_math/drawings.hpp"
#include "kx_model/drawing_object.hpp"
#include "nuvor_desktop/chart_indicator_commands.hpp"
#include "nuvor_desktop/command_args.hpp"

namespace nuvor_desktop {

namespace {

struct DrawingPricesArgs {
    kx_model::DrawingObject drawing;
    double target_index = 0.0;
    std::vector<double> anchor_indices;
    double adj_ratio = 1.0;
};

} // namespace

template <>
inline constexpr auto args_table<DrawingPricesArgs> = std::tuple{
    arg("drawing", &DrawingPricesArgs::drawing), arg("targetIndex", &DrawingPricesArgs::target_index),
    arg("anchorIndices", &DrawingPricesArgs::anchor_indices), arg("adjRatio", &DrawingPricesArgs::adj_ratio)};

void register_drawing_price_command(Dispatcher& dispatcher) {
    dispatcher.add_sync<DrawingPricesArgs>("evaluate_drawing_prices_cmd",
                                           [](Invocation&, DrawingPricesArgs a) -> Outcome<IpcReply> {
                                               return json_reply(kx_math::drawings::evaluate_drawing_prices(
                                                   a.drawing, a.anchor_indices, a.target_index, a.adj_ratio));
                                           });
}

} // namespace nuvor_desktop
