// Solar two-stream models: checks, runners, CPU backends.
#include <ATen/Dispatch.h>
#include <ATen/ops/zeros_like.h>

#include "native_dispatch/checks.h"
#include "native_dispatch/cpu_loop.h"
#include "native_dispatch/entries.h"
#include "native_dispatch/row_iterator.h"
#include "native_dispatch/rows/solar_2s.h"
#include "native_dispatch/rows/solar_2s_backward.h"
#include "native_dispatch/value_checks.h"

namespace tarnel_native {

namespace {

// Drives the solar two-stream rows: each forward entry checks shapes, prepares tensor kinds,
// checks the cosines, then hands compute_checked a value scan and a computation. The computation
// builds dense tables, the surface operands and a parameter record, binds them to a row iterator
// and runs it on the CPU or CUDA backend. The backward entries repeat the shape and kind steps and
// run the adjoint rows with the record their forward call would have used. The parameter record
// borrows raw pointers into the tables, so a SolarTables must outlive the backend call that uses
// it.
const std::string kName = "solar_2s";
// Passed to the checks of the cube entry. The other entries, backward ones included, pass kName to
// the shape checks of their inputs and their own entry name to the kind, cosine, value and
// grad_out checks.
const std::string kPropName = "solar_2s_prop_flux";

// The surface operands as the rows see them. Switched-off tables are stood in
// for by the albedo expanded to two Fourier columns, never read.
struct SolarSurface {
  // albedo, flux_factor and slterm_isotropic hold one value per row; the other four hold a row of
  // Fourier columns. A switched-off slterm_isotropic is therefore stood in for by the albedo
  // itself, not by its two-column expansion.
  at::Tensor albedo, flux_factor, brdf_f0, brdf_f, ubrdf_f, slterm_isotropic, slterm_f0;
};

// Call-wide tables, kept alive for the backend call.
struct SolarTables {
  // chapman is (nlay, nlay); pxsq and px0x hold the values for Fourier terms 0 and 1.
  // Solar2sParams keeps only the data pointers of these tensors, so dropping this struct before
  // the backend returns would leave the rows reading freed memory.
  at::Tensor chapman, pxsq, px0x;
};

// The surface tables are checked only when they are read.
void check_optional_surface(const std::string& name, const at::Tensor& reference, int64_t rows,
                            const at::Tensor& brdf_f0, const at::Tensor& brdf_f, const at::Tensor& ubrdf_f,
                            const at::Tensor& slterm_isotropic, const at::Tensor& slterm_f0, bool use_brdf,
                            bool use_surface_leaving) {
  // The layer count is given as 0 because the tables below are sized by rows and Fourier columns
  // alone.
  const CallExtents extents{rows, 0};
  // With the switch off the three tables go unchecked, so their shape does not have to match the
  // rows. The backward then answers such a table with zeros of whatever shape it came in.
  if (use_brdf) {
    check_argument_table(name, reference, extents,
                         {{"brdf_f0", &brdf_f0, Expect::rows_min_two, "brdf_f0 must have shape (rows, 2)"},
                          {"brdf_f", &brdf_f, Expect::rows_min_two, "brdf_f must have shape (rows, 2)"},
                          {"ubrdf_f", &ubrdf_f, Expect::rows_min_two, "ubrdf_f must have shape (rows, 2)"}});
  }
  if (use_surface_leaving) {
    check_argument_table(
        name, reference, extents,
        {{"slterm_isotropic", &slterm_isotropic, Expect::rows, "slterm_isotropic must have shape (rows,)"},
         {"slterm_f0", &slterm_f0, Expect::rows_min_two, "slterm_f0 must have shape (rows, 2)"}});
  }
}

// Tensor kinds of the optional surface tables, only when they are read.
void prepare_optional_kinds(const std::string& entry, at::Tensor& brdf_f0, at::Tensor& brdf_f, at::Tensor& ubrdf_f,
                            at::Tensor& slterm_isotropic, at::Tensor& slterm_f0, bool use_brdf,
                            bool use_surface_leaving) {
  // The tensors go in by address and are the caller's own handles, so code after this call must
  // use those handles and not copies taken earlier. A switched-off table is left as it came, which
  // is harmless because prepare_surface replaces it.
  if (use_brdf) {
    prepare_tensor_kinds(entry, {{"brdf_f0", &brdf_f0}, {"brdf_f", &brdf_f}, {"ubrdf_f", &ubrdf_f}});
  }
  if (use_surface_leaving) {
    prepare_tensor_kinds(entry, {{"slterm_isotropic", &slterm_isotropic}, {"slterm_f0", &slterm_f0}});
  }
}

// The fluxes do not read user_stream; Fourier term 1 enters only the
// radiance, and only with a weight.
void check_solar_cosines(const std::string& entry, double stream_value, double x0, double user_stream,
                         bool radiance) {
  check_cosine(entry, "stream_value", stream_value);
  check_cosine(entry, "x0", x0);
  // The flux entry passes radiance as false, so its user_stream travels into the parameter record
  // without a range check.
  if (radiance) {
    check_cosine(entry, "user_stream", user_stream);
  }
}

void scan_solar_values(const std::string& entry, const at::Tensor& tau, const at::Tensor& omega,
                       const at::Tensor& asymm, const at::Tensor& scaling, const at::Tensor& pxsq, double azmfac,
                       bool radiance) {
  // const_data_ptr<double> throws on a tensor of another type, so float factors are converted
  // first. The named tensor keeps the storage alive while f points into it.
  const at::Tensor factors = values_on_host(pxsq).to(at::kDouble);
  const double* f = factors.const_data_ptr<double>();
  // The last but one argument says whether Fourier term 1 matters for this call: with azmfac = 0,
  // or for fluxes, only the term 0 factor f[0] bears on the result, while a radiance call with
  // azmfac = 0.5 needs both f[0] and f[1].
  check_two_stream_values(entry, tau, omega, asymm, scaling, f[0], f[1], radiance && azmfac != 0.0, true);
}

// The entries built on separate layer tensors call this first, before they read tau.size(0) or
// tau.size(1). tau is the reference: omega, asymm and scaling must have its shape, and its rows
// and layers fix the extents asked of the remaining arguments. For tau of shape (5, 3), albedo
// must be (5,) and chapman (3, 3).
void check_solar_required_inputs(const at::Tensor& tau, const at::Tensor& omega, const at::Tensor& asymm,
                                 const at::Tensor& scaling, const at::Tensor& albedo, const at::Tensor& flux_factor,
                                 const at::Tensor& chapman, const at::Tensor& pxsq, const at::Tensor& px0x) {
  check_row_arguments(kName, tau,
                      {{"omega", &omega, Expect::like, "omega must match tau shape", &tau},
                       {"asymm", &asymm, Expect::like, "asymm must match tau shape", &tau},
                       {"scaling", &scaling, Expect::like, "scaling must match tau shape", &tau},
                       {"albedo", &albedo, Expect::rows, "albedo must have shape (rows,)"},
                       {"flux_factor", &flux_factor, Expect::rows, "flux_factor must have shape (rows,)"},
                       {"chapman", &chapman, Expect::layers_square, "chapman must have shape (nlay, nlay)"},
                       {"pxsq", &pxsq, Expect::fourier, "pxsq must contain two Fourier values"},
                       {"px0x", &px0x, Expect::fourier, "px0x must contain two Fourier values"}});
}

// Gives the iterator a full set of seven surface operands whichever switches are on, so one
// operand list serves calls with and without surface tables. contiguous() returns the same tensor
// when it is already dense and copies otherwise, so the results may share memory with the caller's
// arguments and must not be written.
SolarSurface prepare_surface(const at::Tensor& albedo, const at::Tensor& flux_factor, const at::Tensor& brdf_f0,
                             const at::Tensor& brdf_f, const at::Tensor& ubrdf_f, const at::Tensor& slterm_isotropic,
                             const at::Tensor& slterm_f0, bool use_brdf, bool use_surface_leaving) {
  SolarSurface s;
  s.albedo = albedo.contiguous();
  s.flux_factor = flux_factor.contiguous();
  // The expansion has stride 0 along its columns and allocates nothing: for 5 rows it is a (5, 2)
  // tensor over the 5 albedo values, both columns showing the same number. view needs the dense
  // layout that the contiguous() call above gave the albedo.
  const at::Tensor placeholder = s.albedo.view({s.albedo.size(0), 1}).expand({s.albedo.size(0), 2});
  s.brdf_f0 = use_brdf ? brdf_f0.contiguous() : placeholder;
  s.brdf_f = use_brdf ? brdf_f.contiguous() : placeholder;
  s.ubrdf_f = use_brdf ? ubrdf_f.contiguous() : placeholder;
  // One value per row is expected here, so the albedo fits without expansion.
  s.slterm_isotropic = use_surface_leaving ? slterm_isotropic.contiguous() : s.albedo;
  s.slterm_f0 = use_surface_leaving ? slterm_f0.contiguous() : placeholder;
  return s;
}

// The rows get these tables as bare pointers with no strides, so a transposed or sliced chapman
// has to be packed densely before its address is taken.
SolarTables prepare_tables(const at::Tensor& chapman, const at::Tensor& pxsq, const at::Tensor& px0x) {
  return {chapman.contiguous(), pxsq.contiguous(), px0x.contiguous()};
}

// The solar row iterator: the layers (or the cube rows), then the surface.
template <typename Operands>
at::TensorIterator solar_iterator(const at::Tensor& out, std::initializer_list<BoundOperand> layers,
                                  const SolarSurface& s) {
  using O = Operands;
  // An initializer_list cannot grow, so its elements are copied into a vector that can take the
  // surface operands. Each element holds the address of a tensor, not the tensor; the callers'
  // temporaries and the SolarSurface have to live until the iterator is built.
  std::vector<BoundOperand> bound(layers);
  // The positions are taken from O, so the same seven tensors bind correctly to the layer operand
  // list and to the cube operand list, whose leading operands differ in number.
  for (BoundOperand surface : {BoundOperand{O::albedo, &s.albedo}, BoundOperand{O::flux_factor, &s.flux_factor},
                               BoundOperand{O::brdf_f0, &s.brdf_f0}, BoundOperand{O::brdf_f, &s.brdf_f},
                               BoundOperand{O::ubrdf_f, &s.ubrdf_f},
                               BoundOperand{O::slterm_isotropic, &s.slterm_isotropic},
                               BoundOperand{O::slterm_f0, &s.slterm_f0}}) {
    bound.push_back(surface);
  }
  // The Operands type given to this function must be the one the chosen backend's row model reads,
  // since the positions bound above come from it.
  return make_row_iterator<O>(out, bound);
}

Solar2sParams solar_params(double stream_value, double x0, double user_stream, double user_secant, double azmfac,
                           double px11, double ulp, bool return_profile, bool return_fluxes, bool do_upwelling,
                           bool do_dnwelling, bool use_brdf, bool use_surface_leaving, bool sl_isotropic,
                           bool plane_parallel_chapman, const SolarTables& tables) {
  // Filled by position: seven doubles, eight booleans, then three table pointers, in the field
  // order of Solar2sParams. Two neighbouring booleans exchanged here or in a call would still
  // compile, so a new field has to be inserted at the same place in the struct, here and in the
  // calls. The pointers are borrowed from tables.
  return {stream_value,  x0,           user_stream,          user_secant,        azmfac,
          px11,          ulp,          return_profile,       return_fluxes,      do_upwelling,
          do_dnwelling,  use_brdf,     use_surface_leaving,  sl_isotropic,       plane_parallel_chapman,
          tables.chapman.data_ptr(), tables.pxsq.data_ptr(), tables.px0x.data_ptr()};
}

at::Tensor run_solar_2s(const at::Tensor& tau, const at::Tensor& omega, const at::Tensor& asymm,
                        const at::Tensor& scaling, const SolarSurface& s, const Solar2sParams& params) {
  // The width follows the two output switches. For 3 layers it is 1 with neither, 4 with the
  // profile, 1 + 16 = 17 with the fluxes and 4 + 16 = 20 with both. solar_2s_packed_backward
  // computes its expected grad_out width with the same function, so the two stay in step.
  at::Tensor out = empty_rows(tau, two_stream_width(tau.size(1), params.return_profile, params.return_fluxes));
  at::TensorIterator iter =
      solar_iterator<Solar2sOperands>(out, {{Solar2sOperands::tau, &tau}, {Solar2sOperands::omega, &omega},
                                            {Solar2sOperands::asymm, &asymm}, {Solar2sOperands::scaling, &scaling}},
                                      s);
  // Both backends get the same iterator and record; the choice between them is left to
  // run_on_device.
  run_on_device(iter, params, solar_2s_cpu, solar_2s_cuda);
  return out;
}

at::Tensor run_solar_2s_flux(const at::Tensor& tau, const at::Tensor& omega, const at::Tensor& asymm,
                             const at::Tensor& scaling, const SolarSurface& s, const Solar2sParams& params) {
  // Two values for each of the nlay + 1 levels, independent of the output switches in params. For
  // 3 layers a row holds 8 values, which the entry later views as (4, 2), so a level's pair lies
  // side by side.
  at::Tensor out = empty_rows(tau, 2 * (tau.size(1) + 1));
  at::TensorIterator iter =
      solar_iterator<Solar2sOperands>(out, {{Solar2sOperands::tau, &tau}, {Solar2sOperands::omega, &omega},
                                            {Solar2sOperands::asymm, &asymm}, {Solar2sOperands::scaling, &scaling}},
                                      s);
  run_on_device(iter, params, solar_2s_flux_cpu, solar_2s_flux_cuda);
  return out;
}

at::Tensor run_solar_2s_prop_flux(const at::Tensor& cube_rows, const SolarSurface& s,
                                  const Solar2sPropParams& params) {
  // The layer count comes from params because the second dimension of cube_rows is layers times
  // channels: 3 layers of 4 channels arrive as 12 columns, yet the output row has 2 * 4 = 8
  // values.
  at::Tensor out = empty_rows(cube_rows, 2 * (params.nlay + 1));
  at::TensorIterator iter = solar_iterator<Solar2sPropOperands>(out, {{Solar2sPropOperands::prop, &cube_rows}}, s);
  run_on_device(iter, params, solar_2s_prop_flux_cpu, solar_2s_prop_flux_cuda);
  return out;
}

// The cotangents of contiguous inputs, one per part of the backward operand
// list, written into `grads`; grad_out is the output row's cotangent, (rows,
// width of the forward row).
void run_solar_2s_backward(const std::vector<at::Tensor>& grads, const at::Tensor& grad_out, const at::Tensor& tau,
                           const at::Tensor& omega, const at::Tensor& asymm, const at::Tensor& scaling,
                           const SolarSurface& s, const Solar2sParams& params, bool radiance) {
  using O = Solar2sBackwardOperands;
  // The backward reads the forward's operands and, last, the cotangent of the output row. The
  // tensors are bound by address, so they must stay alive through the iterator's construction.
  std::vector<BoundOperand> bound{{O::tau, &tau},
                                  {O::omega, &omega},
                                  {O::asymm, &asymm},
                                  {O::scaling, &scaling},
                                  {O::albedo, &s.albedo},
                                  {O::flux_factor, &s.flux_factor},
                                  {O::brdf_f0, &s.brdf_f0},
                                  {O::brdf_f, &s.brdf_f},
                                  {O::ubrdf_f, &s.ubrdf_f},
                                  {O::slterm_isotropic, &s.slterm_isotropic},
                                  {O::slterm_f0, &s.slterm_f0},
                                  {O::grad_out, &grad_out}};
  // The outputs are a list here, one tensor per differentiated input, where the forward runners
  // write a single tensor.
  at::TensorIterator iter = make_row_iterator<O>(grads, bound);
  // Radiance and flux rows share operands, parts and record, and differ in the layout of grad_out:
  // a row of two_stream_width values for the first, 2 * (nlay + 1) for the second. A wrong flag
  // would make the adjoint read the cotangent with the other layout.
  if (radiance) {
    run_on_device(iter, params, solar_2s_backward_cpu, solar_2s_backward_cuda);
  } else {
    run_on_device(iter, params, solar_2s_flux_backward_cpu, solar_2s_flux_backward_cuda);
  }
}

// The cotangent of a surface table from its part: zero beyond the Fourier
// terms the rows write, and everywhere for a table its switch leaves unread
// (whose part is then scratch).
at::Tensor surface_cotangent(at::Tensor& part, const at::Tensor& argument, bool read) {
  // The contiguous format is asked for because zeros_like otherwise follows the layout of its
  // argument, which may be strided.
  return read ? widen_part(part, argument) : at::zeros_like(argument, at::MemoryFormat::Contiguous);
}

// The cotangents of a solar two-stream backward call in argument order: the
// layers, albedo, flux_factor and the surface tables (brdf_f0, brdf_f,
// ubrdf_f, slterm_isotropic, slterm_f0). Fresh tensors each, never views of
// one another: results that alias would break torch.compile's functional
// graphs.
Solar2sCotangents solar_cotangents(const at::Tensor& grad_rows, const at::Tensor& tau, const at::Tensor& omega,
                                   const at::Tensor& asymm, const at::Tensor& scaling, const SolarSurface& s,
                                   const Solar2sParams& params, bool radiance, const at::Tensor& brdf_f0,
                                   const at::Tensor& brdf_f, const at::Tensor& ubrdf_f,
                                   const at::Tensor& slterm_isotropic, const at::Tensor& slterm_f0, bool use_brdf,
                                   bool use_surface_leaving) {
  using G = Solar2sBackwardOperands::Outputs;
  // One tensor per backward output, indexed by the names in G. The rows write a part for each
  // surface table even when its switch is off, so the parts of unread tables are needed too.
  std::vector<at::Tensor> g = empty_parts<Solar2sBackwardOperands>(tau, tau.size(1));
  // The results are gathered before the backward runs. Copying a tensor handle shares its storage,
  // so the values written into g below appear in c without a copy. The surface parts go through
  // surface_cotangent first because widen_part takes the part by reference; moving this after the
  // run would break that order.
  Solar2sCotangents c{g[G::tau],
                      g[G::omega],
                      g[G::asymm],
                      g[G::scaling],
                      g[G::albedo],
                      g[G::flux_factor],
                      surface_cotangent(g[G::brdf_f0], brdf_f0, use_brdf),
                      surface_cotangent(g[G::brdf_f], brdf_f, use_brdf),
                      surface_cotangent(g[G::ubrdf_f], ubrdf_f, use_brdf),
                      surface_cotangent(g[G::slterm_isotropic], slterm_isotropic, use_surface_leaving),
                      surface_cotangent(g[G::slterm_f0], slterm_f0, use_surface_leaving)};
  // The dense copies are temporaries that live until the end of this statement, hence through the
  // whole backend call.
  run_solar_2s_backward(g, grad_rows.contiguous(), tau.contiguous(), omega.contiguous(), asymm.contiguous(),
                        scaling.contiguous(), s, params, radiance);
  // c has been filled through the storage it shares with g; the zeros for unread tables were
  // complete before the run.
  return c;
}

void check_grad_width(const std::string& name, const at::Tensor& grad_out, int64_t rows, int64_t width,
                      const char* shape) {
  // The dimension count is tested first so that a tensor with too few dimensions gives this
  // message and not an indexing error from size(1). The shape argument is message text only; the
  // test itself uses rows and width.
  TORCH_CHECK(grad_out.dim() == 2 && grad_out.size(0) == rows && grad_out.size(1) == width, name, " grad_out must have shape ",
              shape);
}

// The backward of the entries with surface tables, from the output row's
// cotangent (rows, width of the forward row) whose shape the entry has
// checked; make_params(tables) gives the call's record.
template <typename MakeParams>
Solar2sCotangents solar_surface_backward(const std::string& name, at::Tensor grad_rows, at::Tensor tau,
                                         at::Tensor omega, at::Tensor asymm, at::Tensor scaling, at::Tensor albedo,
                                         at::Tensor flux_factor, at::Tensor brdf_f0, at::Tensor brdf_f,
                                         at::Tensor ubrdf_f, at::Tensor slterm_isotropic, at::Tensor slterm_f0,
                                         at::Tensor chapman, at::Tensor pxsq, at::Tensor px0x, bool use_brdf,
                                         bool use_surface_leaving, const MakeParams& make_params, bool radiance) {
  // Shapes are checked before kinds are prepared, as in the forward entries. The required inputs
  // and grad_rows have been checked by the entry, so tau.size(0) can be relied on here.
  check_optional_surface(kName, tau, tau.size(0), brdf_f0, brdf_f, ubrdf_f, slterm_isotropic, slterm_f0, use_brdf,
                         use_surface_leaving);
  prepare_tensor_kinds(name, {{"grad_out", &grad_rows}, {"tau", &tau}, {"omega", &omega}, {"asymm", &asymm},
                              {"scaling", &scaling}, {"albedo", &albedo}, {"flux_factor", &flux_factor},
                              {"chapman", &chapman}, {"pxsq", &pxsq}, {"px0x", &px0x}});
  prepare_optional_kinds(name, brdf_f0, brdf_f, ubrdf_f, slterm_isotropic, slterm_f0, use_brdf, use_surface_leaving);
  const SolarTables tables = prepare_tables(chapman, pxsq, px0x);
  // The record cannot be built by the entry, since it holds pointers into tables that exist only
  // from the line above; the entry passes a callable for it instead. tables stays in scope until
  // the return below has finished with the pointers.
  const Solar2sParams settings = make_params(tables);
  const SolarSurface s = prepare_surface(albedo, flux_factor, brdf_f0, brdf_f, ubrdf_f, slterm_isotropic, slterm_f0,
                                         use_brdf, use_surface_leaving);
  return solar_cotangents(grad_rows, tau, omega, asymm, scaling, s, settings, radiance, brdf_f0, brdf_f, ubrdf_f,
                          slterm_isotropic, slterm_f0, use_brdf, use_surface_leaving);
}

}  // namespace

at::Tensor solar_2s(TARNEL_PARAMS(solar_2s)) {
  check_solar_required_inputs(tau, omega, asymm, scaling, albedo, flux_factor, chapman, pxsq, px0x);
  prepare_tensor_kinds("solar_2s", {{"tau", &tau}, {"omega", &omega}, {"asymm", &asymm}, {"scaling", &scaling},
                               {"albedo", &albedo}, {"flux_factor", &flux_factor}, {"chapman", &chapman},
                               {"pxsq", &pxsq}, {"px0x", &px0x}});
  check_solar_cosines("solar_2s", stream_value, x0, user_stream, true);
  // The scan and the computation go in as two callables that capture this function's tensors by
  // reference. They see the handles as prepare_tensor_kinds left them, which is why that call
  // comes earlier.
  return compute_checked("solar_2s", tau, [&] { scan_solar_values("solar_2s", tau, omega, asymm, scaling, pxsq, azmfac, true); }, [&] {
    const SolarTables tables = prepare_tables(chapman, pxsq, px0x);
    // This entry has no surface tables. The albedo fills the five unused arguments, which
    // prepare_surface does not touch while both switches are false.
    const SolarSurface s = prepare_surface(albedo, flux_factor, albedo, albedo, albedo, albedo, albedo, false, false);
    // The fixed flags after return_profile are, in order, return_fluxes off, do_upwelling on, and
    // do_dnwelling, use_brdf, use_surface_leaving and sl_isotropic off. solar_2s_backward must
    // pass the same ones, or it would differentiate a different function.
    const Solar2sParams params =
        solar_params(stream_value, x0, user_stream, user_secant, azmfac, px11, ulp, return_profile, false, true,
                     false, false, false, false, plane_parallel_chapman, tables);
    at::Tensor out =
        run_solar_2s(tau.contiguous(), omega.contiguous(), asymm.contiguous(), scaling.contiguous(), s, params);
    // Without the profile a row has a single value, so 5 rows come out as (5, 1) and the column is
    // dropped to give (5,). solar_2s_backward puts it back with unsqueeze.
    return return_profile ? out : out.select(1, 0);
  });
}

at::Tensor solar_2s_packed(TARNEL_PARAMS(solar_2s_packed)) {
  check_solar_required_inputs(tau, omega, asymm, scaling, albedo, flux_factor, chapman, pxsq, px0x);
  // Comes after the required inputs because it reads the row count from tau, which has been
  // checked by then.
  check_optional_surface(kName, tau, tau.size(0), brdf_f0, brdf_f, ubrdf_f, slterm_isotropic, slterm_f0, use_brdf,
                         use_surface_leaving);
  prepare_tensor_kinds("solar_2s_packed", {{"tau", &tau}, {"omega", &omega}, {"asymm", &asymm}, {"scaling", &scaling},
                               {"albedo", &albedo}, {"flux_factor", &flux_factor}, {"chapman", &chapman},
                               {"pxsq", &pxsq}, {"px0x", &px0x}});
  prepare_optional_kinds("solar_2s_packed", brdf_f0, brdf_f, ubrdf_f, slterm_isotropic, slterm_f0, use_brdf,
                         use_surface_leaving);
  check_solar_cosines("solar_2s_packed", stream_value, x0, user_stream, true);
  return compute_checked("solar_2s_packed", tau, [&] { scan_solar_values("solar_2s_packed", tau, omega, asymm, scaling, pxsq, azmfac, true); }, [&] {
    const SolarTables tables = prepare_tables(chapman, pxsq, px0x);
    const SolarSurface s = prepare_surface(albedo, flux_factor, brdf_f0, brdf_f, ubrdf_f, slterm_isotropic,
                                           slterm_f0, use_brdf, use_surface_leaving);
    const Solar2sParams params = solar_params(stream_value, x0, user_stream, user_secant, azmfac, px11, ulp,
                                              return_profile, return_fluxes, do_upwelling, do_dnwelling, use_brdf,
                                              use_surface_leaving, sl_isotropic, plane_parallel_chapman, tables);
    // The packed row is returned unsplit. For 3 layers with profile and fluxes, columns 0 to 3 are
    // the radiances, 4 to 7 the upward flux, 8 to 11 the downward flux, 12 to 15 the net flux and
    // 16 to 19 the mean intensity.
    return run_solar_2s(tau.contiguous(), omega.contiguous(), asymm.contiguous(), scaling.contiguous(), s, params);
  });
}

at::Tensor solar_2s_flux(TARNEL_PARAMS(solar_2s_flux)) {
  check_solar_required_inputs(tau, omega, asymm, scaling, albedo, flux_factor, chapman, pxsq, px0x);
  check_optional_surface(kName, tau, tau.size(0), brdf_f0, brdf_f, ubrdf_f, slterm_isotropic, slterm_f0, use_brdf,
                         use_surface_leaving);
  prepare_tensor_kinds("solar_2s_flux", {{"tau", &tau}, {"omega", &omega}, {"asymm", &asymm}, {"scaling", &scaling},
                               {"albedo", &albedo}, {"flux_factor", &flux_factor}, {"chapman", &chapman},
                               {"pxsq", &pxsq}, {"px0x", &px0x}});
  prepare_optional_kinds("solar_2s_flux", brdf_f0, brdf_f, ubrdf_f, slterm_isotropic, slterm_f0, use_brdf,
                         use_surface_leaving);
  check_solar_cosines("solar_2s_flux", stream_value, x0, user_stream, false);
  // The false at the end of the scan marks a flux call, so the term 1 factor is left out of the
  // value check even when azmfac is not 0.
  return compute_checked("solar_2s_flux", tau, [&] { scan_solar_values("solar_2s_flux", tau, omega, asymm, scaling, pxsq, azmfac, false); }, [&] {
    const SolarTables tables = prepare_tables(chapman, pxsq, px0x);
    const SolarSurface s = prepare_surface(albedo, flux_factor, brdf_f0, brdf_f, ubrdf_f, slterm_isotropic,
                                           slterm_f0, use_brdf, use_surface_leaving);
    // return_profile is fixed to false and return_fluxes to true. The output width does not depend
    // on them, as run_solar_2s_flux sizes its rows itself; solar_2s_flux_backward repeats the same
    // pair.
    const Solar2sParams params =
        solar_params(stream_value, x0, user_stream, user_secant, azmfac, px11, ulp, false, true, do_upwelling,
                     do_dnwelling, use_brdf, use_surface_leaving, sl_isotropic, plane_parallel_chapman, tables);
    const at::Tensor out = run_solar_2s_flux(tau.contiguous(), omega.contiguous(), asymm.contiguous(),
                                             scaling.contiguous(), s, params);
    // Splits the 2 * (nlay + 1) columns into level and component without moving data; the last
    // index picks one of the two values of a level.
    return out.view({out.size(0), tau.size(1) + 1, 2});
  });
}

at::Tensor solar_2s_prop_flux(at::Tensor prop, at::Tensor albedo, at::Tensor flux_factor, at::Tensor brdf_f0,
                              at::Tensor brdf_f, at::Tensor ubrdf_f, at::Tensor slterm_isotropic,
                              at::Tensor slterm_f0, at::Tensor chapman, at::Tensor pxsq, at::Tensor px0x,
                              double stream_value, double x0, double user_stream, double user_secant, double azmfac,
                              double px11, double ulp, bool do_upwelling, bool do_dnwelling, bool use_brdf,
                              bool use_surface_leaving, bool sl_isotropic, bool reverse_layers,
                              bool plane_parallel_chapman) {
  // The cube has four dimensions: two of rows, then layers, then channels. The per-row arguments
  // are sized by the product of the first two, so a (2, 5, 3, 4) cube needs an albedo of 10
  // values, with cube row (i, k) at index 5 i + k.
  const CallExtents extents = check_cube_arguments(
      kPropName, prop,
      {{"albedo", &albedo, Expect::rows, "albedo must have shape (rows,)"},
       {"flux_factor", &flux_factor, Expect::rows, "flux_factor must have shape (rows,)"},
       {"chapman", &chapman, Expect::layers_square, "chapman must have shape (nlay, nlay)"},
       {"pxsq", &pxsq, Expect::fourier, "pxsq must contain two Fourier values"},
       {"px0x", &px0x, Expect::fourier, "px0x must contain two Fourier values"}});
  const int64_t nlay = extents.nlay;
  check_optional_surface(kPropName, prop, extents.rows, brdf_f0, brdf_f, ubrdf_f, slterm_isotropic, slterm_f0, use_brdf,
                         use_surface_leaving);
  prepare_tensor_kinds(kPropName, {{"prop", &prop}, {"albedo", &albedo}, {"flux_factor", &flux_factor},
                                    {"chapman", &chapman}, {"pxsq", &pxsq}, {"px0x", &px0x}});
  prepare_optional_kinds(kPropName, brdf_f0, brdf_f, ubrdf_f, slterm_isotropic, slterm_f0, use_brdf,
                         use_surface_leaving);
  // user_stream is not checked, since this entry computes fluxes only.
  check_cosine(kPropName, "stream_value", stream_value);
  check_cosine(kPropName, "x0", x0);
  // Only the term 0 factor is handed to the check, again because fluxes have no term 1. The
  // converted tensor is a temporary, but it lasts until the end of the full expression, after
  // element 0 has been read.
  return compute_checked(kPropName, prop, [&] { check_prop_values(kPropName, prop, values_on_host(pxsq).to(at::kDouble).const_data_ptr<double>()[0], true); }, [&] {
    // Dense storage lets the view below fold layers and channels into one dimension. The flip that
    // follows sends chapman entry (i, j) to (nlay - 1 - i, nlay - 1 - j), so for 3 layers (0, 2)
    // moves to (2, 0). It has to go together with the reverse_layers flag in params: changing one
    // alone would pair the layers with the wrong slant factors.
    const at::Tensor cube = prop.contiguous();
    // Stored from the surface up, the slant factors reverse in both layer indices.
    const SolarTables tables = prepare_tables(reverse_layers ? chapman.flip({0, 1}) : chapman, pxsq, px0x);
    const SolarSurface s = prepare_surface(albedo, flux_factor, brdf_f0, brdf_f, ubrdf_f, slterm_isotropic,
                                           slterm_f0, use_brdf, use_surface_leaving);
    // Only the three table pointers of this record are read below; the cube record takes its
    // scalars and flags straight from the arguments.
    const Solar2sParams common = solar_params(stream_value, x0, user_stream, user_secant, azmfac, px11, ulp, false,
                                              true, do_upwelling, do_dnwelling, use_brdf, use_surface_leaving,
                                              sl_isotropic, plane_parallel_chapman, tables);
    // Filled by position like Solar2sParams, but led by the layer and channel counts, which the
    // rows need to split the flattened cube. It has no output switches, and reverse_layers sits
    // just before plane_parallel_chapman.
    const Solar2sPropParams params{cube.size(2),       cube.size(3),        stream_value,   x0,
                                   user_stream,        user_secant,         azmfac,         px11,
                                   ulp,                do_upwelling,        do_dnwelling,   use_brdf,
                                   use_surface_leaving, sl_isotropic,       reverse_layers, plane_parallel_chapman,
                                   common.chapman,     common.pxsq,         common.px0x};
    // A (2, 5, 3, 4) cube becomes 10 rows of 3 * 4 = 12 columns, with the channels of a layer
    // adjacent.
    const at::Tensor out = run_solar_2s_prop_flux(cube.view({extents.rows, nlay * cube.size(3)}), s, params);
    // Restores the two leading dimensions: the 10 rows of 8 values from that cube become (2, 5, 4,
    // 2).
    return out.view({prop.size(0), prop.size(1), nlay + 1, 2});
  });
}

// The first argument is the stem that the runners above use with the suffixes _cpu and _cuda, the
// second the row model behind it. A new runner needs a matching pair for the CPU.
TARNEL_CPU_ROWS_BACKEND(solar_2s, Solar2sRows)
TARNEL_CPU_ROWS_BACKEND(solar_2s_flux, Solar2sFluxRows)
TARNEL_CPU_ROWS_BACKEND(solar_2s_prop_flux, Solar2sPropFluxRows)

// Shapes and kinds only: the forward call that produced grad_out's result has
// checked the values.
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor> solar_2s_backward(
    at::Tensor grad_out TARNEL_PARAMS_AFTER(solar_2s)) {
  const std::string name = "solar_2s_backward";
  check_solar_required_inputs(tau, omega, asymm, scaling, albedo, flux_factor, chapman, pxsq, px0x);
  prepare_tensor_kinds(name, {{"grad_out", &grad_out}, {"tau", &tau}, {"omega", &omega}, {"asymm", &asymm},
                              {"scaling", &scaling}, {"albedo", &albedo}, {"flux_factor", &flux_factor},
                              {"chapman", &chapman}, {"pxsq", &pxsq}, {"px0x", &px0x}});
  const int64_t rows = tau.size(0);
  const int64_t nlay = tau.size(1);
  // The scalar radiance case is brought to the (rows, 1) layout of the forward row, so one width
  // check and one adjoint serve both. A mistaken (5, 1) cotangent without the profile would become
  // (5, 1, 1) and fail the dimension test.
  const at::Tensor rows_out = return_profile ? grad_out : grad_out.unsqueeze(-1);
  check_grad_width(name, rows_out, rows, return_profile ? nlay + 1 : 1,
                   return_profile ? "(rows, nlay + 1)" : "(rows,)");
  const SolarTables tables = prepare_tables(chapman, pxsq, px0x);
  const SolarSurface s = prepare_surface(albedo, flux_factor, albedo, albedo, albedo, albedo, albedo, false, false);
  const Solar2sParams params = solar_params(stream_value, x0, user_stream, user_secant, azmfac, px11, ulp,
                                            return_profile, false, true, false, false, false, false,
                                            plane_parallel_chapman, tables);
  // The five trailing albedo arguments only give a shape to the cotangents of tables this entry
  // does not have; those come back as zeros and are dropped below.
  const Solar2sCotangents c = solar_cotangents(rows_out, tau, omega, asymm, scaling, s, params, true, albedo, albedo,
                                               albedo, albedo, albedo, false, false);
  // Keeps the first six of the eleven cotangents: tau, omega, asymm, scaling, albedo and
  // flux_factor, in that order.
  return {std::get<0>(c), std::get<1>(c), std::get<2>(c), std::get<3>(c), std::get<4>(c), std::get<5>(c)};
}

Solar2sCotangents solar_2s_packed_backward(
    at::Tensor grad_out TARNEL_PARAMS_AFTER(solar_2s_packed)) {
  const std::string name = "solar_2s_packed_backward";
  check_solar_required_inputs(tau, omega, asymm, scaling, albedo, flux_factor, chapman, pxsq, px0x);
  // The expected width depends on both output switches, so grad_out must come from a call with the
  // same return_profile and return_fluxes. For 3 layers with fluxes but no profile it is 17.
  check_grad_width(name, grad_out, tau.size(0), two_stream_width(tau.size(1), return_profile, return_fluxes),
                   "(rows, width of the packed row)");
  return solar_surface_backward(name, grad_out, tau, omega, asymm, scaling, albedo, flux_factor, brdf_f0, brdf_f,
                                ubrdf_f, slterm_isotropic, slterm_f0, chapman, pxsq, px0x, use_brdf,
                                use_surface_leaving, [&](const SolarTables& tables) {
                                  // Has to repeat the record of solar_2s_packed argument for
                                  // argument. The callable captures by reference, which is sound
                                  // because solar_surface_backward calls it before returning.
                                  return solar_params(stream_value, x0, user_stream, user_secant, azmfac, px11, ulp,
                                                      return_profile, return_fluxes, do_upwelling, do_dnwelling,
                                                      use_brdf, use_surface_leaving, sl_isotropic,
                                                      plane_parallel_chapman, tables);
                                },
                                true);
}

Solar2sCotangents solar_2s_flux_backward(
    at::Tensor grad_out TARNEL_PARAMS_AFTER(solar_2s_flux)) {
  const std::string name = "solar_2s_flux_backward";
  check_solar_required_inputs(tau, omega, asymm, scaling, albedo, flux_factor, chapman, pxsq, px0x);
  const int64_t rows = tau.size(0);
  const int64_t nlay = tau.size(1);
  // Checked in its three-dimensional form, before the flattening below: a (rows, 2, nlay + 1)
  // tensor has the right number of values and would reshape without complaint, but with levels and
  // components mixed up.
  TORCH_CHECK(grad_out.dim() == 3 && grad_out.size(0) == rows && grad_out.size(1) == nlay + 1 && grad_out.size(2) == 2,
              name, " grad_out must have shape (rows, nlay + 1, 2)");
  // Undoes the view of solar_2s_flux, so 3 layers give 8 columns with each level's pair adjacent.
  // reshape copies when the cotangent is not dense, where view would throw.
  return solar_surface_backward(name, grad_out.reshape({rows, 2 * (nlay + 1)}), tau, omega, asymm, scaling, albedo,
                                flux_factor, brdf_f0, brdf_f, ubrdf_f, slterm_isotropic, slterm_f0, chapman, pxsq,
                                px0x, use_brdf, use_surface_leaving, [&](const SolarTables& tables) {
                                  // false and true are return_profile and return_fluxes, as in
                                  // solar_2s_flux.
                                  return solar_params(stream_value, x0, user_stream, user_secant, azmfac, px11, ulp,
                                                      false, true, do_upwelling, do_dnwelling, use_brdf,
                                                      use_surface_leaving, sl_isotropic, plane_parallel_chapman,
                                                      tables);
                                },
                                false);
}

// The two adjoint backends between which run_solar_2s_backward chooses by its radiance flag.
TARNEL_CPU_ROWS_BACKEND(solar_2s_backward, Solar2sBackwardRows)
TARNEL_CPU_ROWS_BACKEND(solar_2s_flux_backward, Solar2sFluxBackwardRows)

}  // namespace tarnel_native
