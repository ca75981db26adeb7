// Adaptive-precision orient2d, orient3d and incircle, following the structure of Shewchuk's
// published predicates.c (stages A to D, same error bounds and the same order of operations, so
// that results agree with it bit for bit). Differences from that code: no global initialisation
// (the constants are compile-time), and the expansion-sum loops never read one element past the
// end of their inputs.
#include "korvo/geometry/robust_predicates.hpp"

namespace korvo::geometry::robust {

namespace {

// A comparison is enough here, since the results feed only error bounds. Negative zero passes the
// test and comes back unchanged.
inline double absolute(double a) noexcept { return a >= 0.0 ? a : -a; }

// Swaps the two final-expansion buffers after each accumulation step.
struct FinBuffers {
  // Holds the current expansion in its first length components; other is scratch space for the
  // next sum. The two must be distinct arrays, each large enough for the longest total the caller
  // can accumulate.
  double* now;
  double* other;
  int length;

  // The merge reads now while it writes other, so the sum cannot be built in place; swapping the
  // pointers afterwards avoids a copy. The result may therefore sit in either array, and callers
  // must read it through now. The array v is free for reuse once the call returns.
  void add(int len, const double* v) noexcept {
    length = fast_expansion_sum_zeroelim(length, now, len, v, other);
    double* t = now;
    now = other;
    other = t;
  }
};

}  // namespace

// Merges two expansions, each ordered from smallest to largest component, into one with the same
// exact sum. The running sum q moves upwards while every non-zero roundoff goes to h, so h needs
// room for elen + flen components. Both lengths must be at least 1, because e[0] and f[0] are read
// at once. The arithmetic must keep its written order, as a compiler that reassociates it would
// destroy the roundoffs.
int fast_expansion_sum_zeroelim(int elen, const double* e, int flen, const double* f, double* h) noexcept {
  double q, qnew, hh;
  int eindex = 0, findex = 0, hindex = 0;
  double enow = e[0];
  double fnow = f[0];
  // Advance helpers that never read past the end.
  auto next_e = [&]() { ++eindex; if (eindex < elen) enow = e[eindex]; };
  // After the last component fnow keeps its old value, so the loops test the indices and not the
  // values to see whether an input is used up.
  auto next_f = [&]() { ++findex; if (findex < flen) fnow = f[findex]; };

  // Compares magnitudes without calling absolute: the two tests agree when f is the larger one.
  // For e = 2 and f = -3 both are false, so e goes first; for e = 3 and f = 2 they differ, so f
  // goes first.
  if ((fnow > enow) == (fnow > -enow)) {
    q = enow;
    next_e();
  } else {
    q = fnow;
    next_f();
  }
  if (eindex < elen && findex < flen) {
    if ((fnow > enow) == (fnow > -enow)) {
      // The shorter fast_two_sum requires its first argument to be no smaller in magnitude. That
      // holds for this one step, since q is the smallest component of both inputs; later q may be
      // either larger or smaller than the next component, hence two_sum.
      fast_two_sum(enow, q, qnew, hh);
      next_e();
    } else {
      fast_two_sum(fnow, q, qnew, hh);
      next_f();
    }
    q = qnew;
    if (hh != 0.0) h[hindex++] = hh;
    while (eindex < elen && findex < flen) {
      if ((fnow > enow) == (fnow > -enow)) {
        two_sum(q, enow, qnew, hh);
        next_e();
      } else {
        two_sum(q, fnow, qnew, hh);
        next_f();
      }
      q = qnew;
      if (hh != 0.0) h[hindex++] = hh;
    }
  }
  // At most one of the two remaining loops runs, carrying q through the rest of the longer input.
  while (eindex < elen) {
    two_sum(q, enow, qnew, hh);
    next_e();
    q = qnew;
    if (hh != 0.0) h[hindex++] = hh;
  }
  while (findex < flen) {
    two_sum(q, fnow, qnew, hh);
    next_f();
    q = qnew;
    if (hh != 0.0) h[hindex++] = hh;
  }
  // Zero is stored only if nothing else was, so the length is at least 1 and callers can read the
  // last component. Adding {1} and {-1} cancels fully and returns the single component 0.
  if (q != 0.0 || hindex == 0) h[hindex++] = q;
  return hindex;
}

// Multiplies an expansion by one double without loss. Each component yields a product and its
// roundoff, which are added to the carry q, so h needs room for 2 * elen components and must not
// overlap e. elen must be at least 1.
int scale_expansion_zeroelim(int elen, const double* e, double b, double* h) noexcept {
  double q, hh, product1, product0, sum, bhi, blo;
  // b is the same in every product, so its two halves are computed once and passed to each
  // presplit product.
  split(b, bhi, blo);
  two_product_presplit(e[0], b, bhi, blo, q, hh);
  int hindex = 0;
  if (hh != 0.0) h[hindex++] = hh;
  for (int eindex = 1; eindex < elen; ++eindex) {
    two_product_presplit(e[eindex], b, bhi, blo, product1, product0);
    two_sum(q, product0, sum, hh);
    if (hh != 0.0) h[hindex++] = hh;
    // product1 is the rounded product and sum contains only its roundoff and the carry from
    // smaller components, which is why the shorter sum suffices here.
    fast_two_sum(product1, sum, q, hh);
    if (hh != 0.0) h[hindex++] = hh;
  }
  if (q != 0.0 || hindex == 0) h[hindex++] = q;
  return hindex;
}

// Rounds an expansion to one double. Adding from the smallest component upwards lets the small
// ones accumulate before they meet the largest. The result is approximate, so callers compare it
// with an error bound before relying on its sign.
double estimate(int elen, const double* e) noexcept {
  double q = e[0];
  for (int i = 1; i < elen; ++i) q += e[i];
  return q;
}

// ---------------------------------------------------------------------------------------------
// orient2d

double orient2d_adapt(const double* pa, const double* pb, const double* pc, double detsum) noexcept {
  // Entered when the plain evaluation could not settle the sign. The work grows in stages, each
  // returning as soon as its estimate exceeds its error bound; detsum is the sum of the magnitudes
  // of both products and scales those bounds.
  double acx = pa[0] - pc[0];
  double bcx = pb[0] - pc[0];
  double acy = pa[1] - pc[1];
  double bcy = pb[1] - pc[1];

  double detleft, detlefttail, detright, detrighttail;
  two_product(acx, bcy, detleft, detlefttail);
  two_product(acy, bcx, detright, detrighttail);

  double b[4];
  // b holds the exact value of acx * bcy - acy * bcx, smallest component first, but for the
  // rounded differences. What the four subtractions lost is still missing and is covered by the
  // bound below.
  two_two_diff(detleft, detlefttail, detright, detrighttail, b[3], b[2], b[1], b[0]);

  double det = estimate(4, b);
  double errbound = kCcwErrBoundB * detsum;
  if (det >= errbound || -det >= errbound) return det;

  // Recovers the exact roundoff of each subtraction, so that acx + acxtail equals pa[0] - pc[0]
  // without error.
  const double acxtail = two_diff_tail(pa[0], pc[0], acx);
  const double bcxtail = two_diff_tail(pb[0], pc[0], bcx);
  const double acytail = two_diff_tail(pa[1], pc[1], acy);
  const double bcytail = two_diff_tail(pb[1], pc[1], bcy);

  // With no tails the differences were exact, so b already represents the true determinant and its
  // estimate can be returned even when it is below the bound.
  if (acxtail == 0.0 && acytail == 0.0 && bcxtail == 0.0 && bcytail == 0.0) return det;

  errbound = kCcwErrBoundC * detsum + kResultErrBound * absolute(det);
  // Adds the products of one tail with one full difference in plain arithmetic. Products of two
  // tails are left out here; the new bound allows for them.
  det += (acx * bcytail + bcy * acxtail) - (acy * bcxtail + bcx * acytail);
  if (det >= errbound || -det >= errbound) return det;

  // Sized for the worst case of each sum: 4 + 4, then 8 + 4, then 12 + 4 components.
  double s1, s0, t1, t0, u[4];
  double c1[8], c2[12], d[16];

  // The exact remainder is added in three groups of four components: tails of a with differences
  // of b, differences of a with tails of b, and lastly tail times tail. Together with b they make
  // up the full product of the unrounded differences.
  two_product(acxtail, bcy, s1, s0);
  two_product(acytail, bcx, t1, t0);
  two_two_diff(s1, s0, t1, t0, u[3], u[2], u[1], u[0]);
  const int c1length = fast_expansion_sum_zeroelim(4, b, 4, u, c1);

  two_product(acx, bcytail, s1, s0);
  two_product(acy, bcxtail, t1, t0);
  two_two_diff(s1, s0, t1, t0, u[3], u[2], u[1], u[0]);
  const int c2length = fast_expansion_sum_zeroelim(c1length, c1, 4, u, c2);

  two_product(acxtail, bcytail, s1, s0);
  two_product(acytail, bcxtail, t1, t0);
  two_two_diff(s1, s0, t1, t0, u[3], u[2], u[1], u[0]);
  const int dlength = fast_expansion_sum_zeroelim(c2length, c2, 4, u, d);

  // The last component is the largest and outweighs the sum of the others, so its sign is that of
  // the exact determinant. The value itself is only an approximation.
  return d[dlength - 1];
}

// Positive when a, b, c run counterclockwise, negative when clockwise, zero when collinear; the
// magnitude approximates twice the triangle's area. For (0,0), (1,0), (0,1) detleft is zero and
// detright is -1, so the result is 1.
double orient2d(const double* pa, const double* pb, const double* pc) noexcept {
  const double detleft = (pa[0] - pc[0]) * (pb[1] - pc[1]);
  const double detright = (pa[1] - pc[1]) * (pb[0] - pc[0]);
  const double det = detleft - detright;
  double detsum;

  if (detleft > 0.0) {
    // Products of opposite sign, or one of them zero, cannot cancel, so the sign of the difference
    // is already right. Only two products of the same sign need the error test, and detsum is then
    // the sum of their magnitudes.
    if (detright <= 0.0) return det;
    detsum = detleft + detright;
  } else if (detleft < 0.0) {
    if (detright >= 0.0) return det;
    detsum = -detleft - detright;
  } else {
    return det;
  }

  // The bound is relative to detsum, not to det: two large products that nearly cancel leave a
  // small det beside a large bound, and that is the case handed to the adaptive version.
  const double errbound = kCcwErrBoundA * detsum;
  if (det >= errbound || -det >= errbound) return det;
  return orient2d_adapt(pa, pb, pc, detsum);
}

// ---------------------------------------------------------------------------------------------
// orient3d

namespace {

// One tail cross term of orient3d stage D: the pair of expansions (xt_y, xt_z) built from the
// tails of one point's x and y differences. Returns their lengths through the out parameters.
inline void orient3d_tail_pair(double xtail, double ytail, double other1_x, double other1_y, double other2_x,
                               double other2_y, double* t1, int& t1len, double* t2, int& t2len) noexcept {
  // t1 = xtail * other1_y - ytail * other1_x ; t2 = ytail * other2_x - xtail * other2_y
  if (xtail == 0.0) {
    if (ytail == 0.0) {
      // A zero term is stored as one zero component, since the summing routines cannot take an
      // empty input.
      t1[0] = 0.0;
      t1len = 1;
      t2[0] = 0.0;
      t2len = 1;
    } else {
      // With a single non-zero tail each output is one product of two components. The sign goes
      // into a factor beforehand, which costs no accuracy because negation is exact.
      const double negate = -ytail;
      two_product(negate, other1_x, t1[1], t1[0]);
      t1len = 2;
      two_product(ytail, other2_x, t2[1], t2[0]);
      t2len = 2;
    }
  } else {
    if (ytail == 0.0) {
      two_product(xtail, other1_y, t1[1], t1[0]);
      t1len = 2;
      const double negate = -xtail;
      two_product(negate, other2_y, t2[1], t2[0]);
      t2len = 2;
    } else {
      double p1, p0, q1, q0;
      two_product(xtail, other1_y, p1, p0);
      two_product(ytail, other1_x, q1, q0);
      two_two_diff(p1, p0, q1, q0, t1[3], t1[2], t1[1], t1[0]);
      t1len = 4;
      two_product(ytail, other2_x, p1, p0);
      two_product(xtail, other2_y, q1, q0);
      two_two_diff(p1, p0, q1, q0, t2[3], t2[2], t2[1], t2[0]);
      t2len = 4;
    }
  }
}

}  // namespace

// Evaluates the determinant in stages of rising cost, keeping the running total in fin. permanent
// is the sum of the term magnitudes from orient3d and scales the error bounds of the first two
// stages. Points are taken relative to pd, and the tails hold what those subtractions lost.
double orient3d_adapt(const double* pa, const double* pb, const double* pc, const double* pd,
                      double permanent) noexcept {
  const double adx = pa[0] - pd[0];
  const double bdx = pb[0] - pd[0];
  const double cdx = pc[0] - pd[0];
  const double ady = pa[1] - pd[1];
  const double bdy = pb[1] - pd[1];
  const double cdy = pc[1] - pd[1];
  const double adz = pa[2] - pd[2];
  const double bdz = pb[2] - pd[2];
  const double cdz = pc[2] - pd[2];

  double p1, p0, q1, q0;
  double bc[4], ca[4], ab[4];
  double adet[8], bdet[8], cdet[8], abdet[16];
  // The total can reach 192 components: 24 from the first stage, 48 from the cross tails times z
  // differences, 24 from the z tails times bc, ca and ab, 48 from tail products and 48 from the
  // cross tails times z tails. A new term needs these arrays enlarged.
  double fin1[192], fin2[192];

  two_product(bdx, cdy, p1, p0);
  two_product(cdx, bdy, q1, q0);
  two_two_diff(p1, p0, q1, q0, bc[3], bc[2], bc[1], bc[0]);
  // bc, ca and ab are the 2x2 minors of the x and y differences. Each is scaled by the z
  // difference of the remaining point, and all three are used again in the last stage for the z
  // tails.
  const int alen = scale_expansion_zeroelim(4, bc, adz, adet);

  two_product(cdx, ady, p1, p0);
  two_product(adx, cdy, q1, q0);
  two_two_diff(p1, p0, q1, q0, ca[3], ca[2], ca[1], ca[0]);
  const int blen = scale_expansion_zeroelim(4, ca, bdz, bdet);

  two_product(adx, bdy, p1, p0);
  two_product(bdx, ady, q1, q0);
  two_two_diff(p1, p0, q1, q0, ab[3], ab[2], ab[1], ab[0]);
  const int clen = scale_expansion_zeroelim(4, ab, cdz, cdet);

  const int ablen = fast_expansion_sum_zeroelim(alen, adet, blen, bdet, abdet);
  // The first total is written to fin1, which is why now must start at fin1 and other at fin2.
  FinBuffers fin{fin1, fin2, fast_expansion_sum_zeroelim(ablen, abdet, clen, cdet, fin1)};

  double det = estimate(fin.length, fin.now);
  double errbound = kO3dErrBoundB * permanent;
  if (det >= errbound || -det >= errbound) return det;

  const double adxtail = two_diff_tail(pa[0], pd[0], adx);
  const double bdxtail = two_diff_tail(pb[0], pd[0], bdx);
  const double cdxtail = two_diff_tail(pc[0], pd[0], cdx);
  const double adytail = two_diff_tail(pa[1], pd[1], ady);
  const double bdytail = two_diff_tail(pb[1], pd[1], bdy);
  const double cdytail = two_diff_tail(pc[1], pd[1], cdy);
  const double adztail = two_diff_tail(pa[2], pd[2], adz);
  const double bdztail = two_diff_tail(pb[2], pd[2], bdz);
  const double cdztail = two_diff_tail(pc[2], pd[2], cdz);

  // All nine subtractions were exact, so fin already holds the true determinant and no further
  // stage could change its sign.
  if (adxtail == 0.0 && bdxtail == 0.0 && cdxtail == 0.0 && adytail == 0.0 && bdytail == 0.0 &&
      cdytail == 0.0 && adztail == 0.0 && bdztail == 0.0 && cdztail == 0.0) {
    return det;
  }

  errbound = kO3dErrBoundC * permanent + kResultErrBound * absolute(det);
  // First-order correction: in each product one factor is replaced by its tail. Terms with two or
  // more tails are omitted and left to the bound.
  det += (adz * ((bdx * cdytail + cdy * bdxtail) - (bdy * cdxtail + cdx * bdytail)) +
          adztail * (bdx * cdy - bdy * cdx)) +
         (bdz * ((cdx * adytail + ady * cdxtail) - (cdy * adxtail + adx * cdytail)) +
          bdztail * (cdx * ady - cdy * adx)) +
         (cdz * ((adx * bdytail + bdy * adxtail) - (ady * bdxtail + bdx * adytail)) +
          cdztail * (adx * bdy - ady * bdx));
  if (det >= errbound || -det >= errbound) return det;

  double at_b[4], at_c[4], bt_c[4], bt_a[4], ct_a[4], ct_b[4];
  int at_blen, at_clen, bt_clen, bt_alen, ct_alen, ct_blen;
  // at_b = adxtail*bdy - adytail*bdx ; at_c = adytail*cdx - adxtail*cdy
  orient3d_tail_pair(adxtail, adytail, bdx, bdy, cdx, cdy, at_b, at_blen, at_c, at_clen);
  // bt_c = bdxtail*cdy - bdytail*cdx ; bt_a = bdytail*adx - bdxtail*ady
  orient3d_tail_pair(bdxtail, bdytail, cdx, cdy, adx, ady, bt_c, bt_clen, bt_a, bt_alen);
  // ct_a = cdxtail*ady - cdytail*adx ; ct_b = cdytail*bdx - cdxtail*bdy
  orient3d_tail_pair(cdxtail, cdytail, adx, ady, bdx, bdy, ct_a, ct_alen, ct_b, ct_blen);

  double bct[8], cat[8], abt[8], u[4], v[12], w[16];

  // Joins the two halves belonging to the same minor: bct is the part of the b-c minor that is
  // linear in the x and y tails. It is scaled by adz here and by adztail at the end, so it must
  // stay intact in between.
  const int bctlen = fast_expansion_sum_zeroelim(bt_clen, bt_c, ct_blen, ct_b, bct);
  int wlength = scale_expansion_zeroelim(bctlen, bct, adz, w);
  fin.add(wlength, w);

  const int catlen = fast_expansion_sum_zeroelim(ct_alen, ct_a, at_clen, at_c, cat);
  wlength = scale_expansion_zeroelim(catlen, cat, bdz, w);
  fin.add(wlength, w);

  const int abtlen = fast_expansion_sum_zeroelim(at_blen, at_b, bt_alen, bt_a, abt);
  wlength = scale_expansion_zeroelim(abtlen, abt, cdz, w);
  fin.add(wlength, w);

  // Exact minors times z tails. A zero tail would add nothing, so the test merely saves a merge.
  if (adztail != 0.0) {
    const int vlength = scale_expansion_zeroelim(4, bc, adztail, v);
    fin.add(vlength, v);
  }
  if (bdztail != 0.0) {
    const int vlength = scale_expansion_zeroelim(4, ca, bdztail, v);
    fin.add(vlength, v);
  }
  if (cdztail != 0.0) {
    const int vlength = scale_expansion_zeroelim(4, ab, cdztail, v);
    fin.add(vlength, v);
  }

  // Products of two tails, scaled by a z difference and by a z tail.
  auto tail_product = [&](double x, double y, double z, double ztail) {
    // u can be refilled for the second product because fin.add has already merged the first into
    // another buffer.
    double t1, t0;
    two_product(x, y, t1, t0);
    two_one_product(t1, t0, z, u[3], u[2], u[1], u[0]);
    fin.add(4, u);
    if (ztail != 0.0) {
      two_one_product(t1, t0, ztail, u[3], u[2], u[1], u[0]);
      fin.add(4, u);
    }
  };

  if (adxtail != 0.0) {
    if (bdytail != 0.0) tail_product(adxtail, bdytail, cdz, cdztail);
    // The minus sign belongs to the minor cdx * ady - adx * cdy, where this product is subtracted.
    // Negating one factor allows the same helper to serve both signs.
    if (cdytail != 0.0) tail_product(-adxtail, cdytail, bdz, bdztail);
  }
  if (bdxtail != 0.0) {
    if (cdytail != 0.0) tail_product(bdxtail, cdytail, adz, adztail);
    if (adytail != 0.0) tail_product(-bdxtail, adytail, cdz, cdztail);
  }
  if (cdxtail != 0.0) {
    if (adytail != 0.0) tail_product(cdxtail, adytail, bdz, bdztail);
    if (bdytail != 0.0) tail_product(-cdxtail, bdytail, adz, adztail);
  }

  // The last terms combine an x or y tail with a z tail. After them fin represents the determinant
  // of the unrounded differences exactly.
  if (adztail != 0.0) {
    wlength = scale_expansion_zeroelim(bctlen, bct, adztail, w);
    fin.add(wlength, w);
  }
  if (bdztail != 0.0) {
    wlength = scale_expansion_zeroelim(catlen, cat, bdztail, w);
    fin.add(wlength, w);
  }
  if (cdztail != 0.0) {
    wlength = scale_expansion_zeroelim(abtlen, abt, cdztail, w);
    fin.add(wlength, w);
  }

  return fin.now[fin.length - 1];
}

// Positive when d lies on the side from which a, b, c appear clockwise, zero when the four points
// are coplanar. For a = (1,0,0), b = (0,1,0), c = (0,0,1) and d at the origin the result is 1.
double orient3d(const double* pa, const double* pb, const double* pc, const double* pd) noexcept {
  const double adx = pa[0] - pd[0];
  const double bdx = pb[0] - pd[0];
  const double cdx = pc[0] - pd[0];
  const double ady = pa[1] - pd[1];
  const double bdy = pb[1] - pd[1];
  const double cdy = pc[1] - pd[1];
  const double adz = pa[2] - pd[2];
  const double bdz = pb[2] - pd[2];
  const double cdz = pc[2] - pd[2];

  const double bdxcdy = bdx * cdy;
  const double cdxbdy = cdx * bdy;
  const double cdxady = cdx * ady;
  const double adxcdy = adx * cdy;
  const double adxbdy = adx * bdy;
  const double bdxady = bdx * ady;

  const double det = adz * (bdxcdy - cdxbdy) + bdz * (cdxady - adxcdy) + cdz * (adxbdy - bdxady);

  const double permanent = (absolute(bdxcdy) + absolute(cdxbdy)) * absolute(adz) +
                           (absolute(cdxady) + absolute(adxcdy)) * absolute(bdz) +
                           (absolute(adxbdy) + absolute(bdxady)) * absolute(cdz);
  const double errbound = kO3dErrBoundA * permanent;
  // The comparison is strict, so if permanent is 0 the call goes on to the adaptive version, whose
  // first test accepts equality and returns 0.
  if (det > errbound || -det > errbound) return det;
  return orient3d_adapt(pa, pb, pc, pd, permanent);
}

// ---------------------------------------------------------------------------------------------
// incircle

double incircle_adapt(const double* pa, const double* pb, const double* pc, const double* pd,
                      double permanent) noexcept {
  // Same staged scheme as orient3d_adapt, with the squared distance to pd in place of the z
  // difference. Only x and y tails exist here, but they enter the squares as well, so terms of up
  // to four tails arise.
  const double adx = pa[0] - pd[0];
  const double bdx = pb[0] - pd[0];
  const double cdx = pc[0] - pd[0];
  const double ady = pa[1] - pd[1];
  const double bdy = pb[1] - pd[1];
  const double cdy = pc[1] - pd[1];

  double p1, p0, q1, q0;
  double bc[4], ca[4], ab[4];
  double axbc[8], axxbc[16], aybc[8], ayybc[16], adet[32];
  double bxca[8], bxxca[16], byca[8], byyca[16], bdet[32];
  double cxab[8], cxxab[16], cyab[8], cyyab[16], cdet[32];
  double abdet[64];
  // Worst case for the total: 96 components from the first stage, 288 from first_order, 288 from
  // second_order_a, 96 from second_order_extra and 384 from second_order_b, which makes 1152.
  double fin1[1152], fin2[1152];

  two_product(bdx, cdy, p1, p0);
  two_product(cdx, bdy, q1, q0);
  two_two_diff(p1, p0, q1, q0, bc[3], bc[2], bc[1], bc[0]);
  const int axbclen = scale_expansion_zeroelim(4, bc, adx, axbc);
  // Scaling twice by adx and twice by ady gives bc * adx * adx and bc * ady * ady without ever
  // rounding the squared distance. The other two points follow the same pattern.
  const int axxbclen = scale_expansion_zeroelim(axbclen, axbc, adx, axxbc);
  const int aybclen = scale_expansion_zeroelim(4, bc, ady, aybc);
  const int ayybclen = scale_expansion_zeroelim(aybclen, aybc, ady, ayybc);
  const int alen = fast_expansion_sum_zeroelim(axxbclen, axxbc, ayybclen, ayybc, adet);

  two_product(cdx, ady, p1, p0);
  two_product(adx, cdy, q1, q0);
  two_two_diff(p1, p0, q1, q0, ca[3], ca[2], ca[1], ca[0]);
  const int bxcalen = scale_expansion_zeroelim(4, ca, bdx, bxca);
  const int bxxcalen = scale_expansion_zeroelim(bxcalen, bxca, bdx, bxxca);
  const int bycalen = scale_expansion_zeroelim(4, ca, bdy, byca);
  const int byycalen = scale_expansion_zeroelim(bycalen, byca, bdy, byyca);
  const int blen = fast_expansion_sum_zeroelim(bxxcalen, bxxca, byycalen, byyca, bdet);

  two_product(adx, bdy, p1, p0);
  two_product(bdx, ady, q1, q0);
  two_two_diff(p1, p0, q1, q0, ab[3], ab[2], ab[1], ab[0]);
  const int cxablen = scale_expansion_zeroelim(4, ab, cdx, cxab);
  const int cxxablen = scale_expansion_zeroelim(cxablen, cxab, cdx, cxxab);
  const int cyablen = scale_expansion_zeroelim(4, ab, cdy, cyab);
  const int cyyablen = scale_expansion_zeroelim(cyablen, cyab, cdy, cyyab);
  const int clen = fast_expansion_sum_zeroelim(cxxablen, cxxab, cyyablen, cyyab, cdet);

  const int ablen = fast_expansion_sum_zeroelim(alen, adet, blen, bdet, abdet);
  FinBuffers fin{fin1, fin2, fast_expansion_sum_zeroelim(ablen, abdet, clen, cdet, fin1)};

  double det = estimate(fin.length, fin.now);
  double errbound = kIccErrBoundB * permanent;
  if (det >= errbound || -det >= errbound) return det;

  const double adxtail = two_diff_tail(pa[0], pd[0], adx);
  const double adytail = two_diff_tail(pa[1], pd[1], ady);
  const double bdxtail = two_diff_tail(pb[0], pd[0], bdx);
  const double bdytail = two_diff_tail(pb[1], pd[1], bdy);
  const double cdxtail = two_diff_tail(pc[0], pd[0], cdx);
  const double cdytail = two_diff_tail(pc[1], pd[1], cdy);
  if (adxtail == 0.0 && bdxtail == 0.0 && cdxtail == 0.0 && adytail == 0.0 && bdytail == 0.0 &&
      cdytail == 0.0) {
    return det;
  }

  errbound = kIccErrBoundC * permanent + kResultErrBound * absolute(det);
  // Each point contributes two kinds of correction: its squared distance times the tail part of
  // the opposite minor, and the tail part of the squared distance, 2 * (x * xtail + y * ytail),
  // times the minor itself.
  det += ((adx * adx + ady * ady) * ((bdx * cdytail + cdy * bdxtail) - (bdy * cdxtail + cdx * bdytail)) +
          2.0 * (adx * adxtail + ady * adytail) * (bdx * cdy - bdy * cdx)) +
         ((bdx * bdx + bdy * bdy) * ((cdx * adytail + ady * cdxtail) - (cdy * adxtail + adx * cdytail)) +
          2.0 * (bdx * bdxtail + bdy * bdytail) * (cdx * ady - cdy * adx)) +
         ((cdx * cdx + cdy * cdy) * ((adx * bdytail + bdy * adxtail) - (ady * bdxtail + bdx * adytail)) +
          2.0 * (cdx * cdxtail + cdy * cdytail) * (adx * bdy - ady * bdx));
  if (det >= errbound || -det >= errbound) return det;

  double aa[4] = {0, 0, 0, 0}, bb[4] = {0, 0, 0, 0}, cc[4] = {0, 0, 0, 0};
  // The exact square sum of a point is needed only where a tail of another point multiplies it, so
  // aa depends on the tails of b and c, bb on those of c and a, and cc on those of a and b.
  if (bdxtail != 0.0 || bdytail != 0.0 || cdxtail != 0.0 || cdytail != 0.0) {
    square(adx, p1, p0);
    square(ady, q1, q0);
    two_two_sum(p1, p0, q1, q0, aa[3], aa[2], aa[1], aa[0]);
  }
  if (cdxtail != 0.0 || cdytail != 0.0 || adxtail != 0.0 || adytail != 0.0) {
    square(bdx, p1, p0);
    square(bdy, q1, q0);
    two_two_sum(p1, p0, q1, q0, bb[3], bb[2], bb[1], bb[0]);
  }
  if (adxtail != 0.0 || adytail != 0.0 || bdxtail != 0.0 || bdytail != 0.0) {
    square(cdx, p1, p0);
    square(cdy, q1, q0);
    two_two_sum(p1, p0, q1, q0, cc[3], cc[2], cc[1], cc[0]);
  }

  double temp8[8], temp16a[16], temp16b[16], temp16c[16];
  double temp32a[32], temp32b[32], temp48[48], temp64[64];
  int temp8len = 0, temp16alen = 0, temp16blen = 0, temp16clen = 0, temp32alen = 0, temp32blen = 0, temp48len = 0,
      temp64len = 0;

  // First-order tail terms: xtail * (2 * x * cross) + xtail * lift_o1 * o1 - xtail * lift_o2 * o2.
  // Each keeps its `xt??` scaled cross term for the second-order stage.
  double axtbc[8], aytbc[8], bxtca[8], bytca[8], cxtab[8], cytab[8];
  // A length is set only when its tail is non-zero. The second-order stage tests the same tail
  // before it reads the array, so the two conditions must stay in step.
  int axtbclen = 0, aytbclen = 0, bxtcalen = 0, bytcalen = 0, cxtablen = 0, cytablen = 0;

  // Collects everything linear in one tail. For adxtail that is bc * 2 * adx from a's own squared
  // distance, cc * bdy from the a-b minor and bb * -cdy from the c-a minor. Doubling the base is
  // exact in binary arithmetic.
  auto first_order = [&](double tail, const double* cross, double twice_base, double* xtcross, int& xtcrosslen,
                         const double* lift1, double m1, const double* lift2, double m2) {
    xtcrosslen = scale_expansion_zeroelim(4, cross, tail, xtcross);
    temp16alen = scale_expansion_zeroelim(xtcrosslen, xtcross, twice_base, temp16a);
    double t8[8];
    int t8len = scale_expansion_zeroelim(4, lift1, tail, t8);
    temp16blen = scale_expansion_zeroelim(t8len, t8, m1, temp16b);
    t8len = scale_expansion_zeroelim(4, lift2, tail, t8);
    temp16clen = scale_expansion_zeroelim(t8len, t8, m2, temp16c);
    temp32alen = fast_expansion_sum_zeroelim(temp16alen, temp16a, temp16blen, temp16b, temp32a);
    temp48len = fast_expansion_sum_zeroelim(temp16clen, temp16c, temp32alen, temp32a, temp48);
    fin.add(temp48len, temp48);
  };

  if (adxtail != 0.0) first_order(adxtail, bc, 2.0 * adx, axtbc, axtbclen, cc, bdy, bb, -cdy);
  if (adytail != 0.0) first_order(adytail, bc, 2.0 * ady, aytbc, aytbclen, bb, cdx, cc, -bdx);
  if (bdxtail != 0.0) first_order(bdxtail, ca, 2.0 * bdx, bxtca, bxtcalen, aa, cdy, cc, -ady);
  if (bdytail != 0.0) first_order(bdytail, ca, 2.0 * bdy, bytca, bytcalen, cc, adx, aa, -cdx);
  if (cdxtail != 0.0) first_order(cdxtail, ab, 2.0 * cdx, cxtab, cxtablen, bb, ady, aa, -bdy);
  if (cdytail != 0.0) first_order(cdytail, ab, 2.0 * cdy, cytab, cytablen, aa, bdx, bb, -adx);

  // Second-order stage: products of tails with the cross terms of the other two points' tails.
  // t (8 components) = the cross term with one tail in each product; tt (4) = tail times tail.
  auto tail_cross = [](double xtail, double y, double x, double ytail, double xtail2, double y2, double x2,
                       double ytail2, double* t, int& tlen, double* tt, int& ttlen) {
    // Builds t from uu, the tail part of the first product, and vv, that of the second with its
    // sign reversed. For point a these are bdxtail * cdy + bdx * cdytail and the negated cdxtail *
    // bdy + cdx * bdytail.
    double ti1, ti0, tj1, tj0, uu[4], vv[4];
    two_product(xtail, y, ti1, ti0);
    two_product(x, ytail, tj1, tj0);
    two_two_sum(ti1, ti0, tj1, tj0, uu[3], uu[2], uu[1], uu[0]);
    double negate = -y2;
    two_product(xtail2, negate, ti1, ti0);
    negate = -ytail2;
    two_product(x2, negate, tj1, tj0);
    two_two_sum(ti1, ti0, tj1, tj0, vv[3], vv[2], vv[1], vv[0]);
    tlen = fast_expansion_sum_zeroelim(4, uu, 4, vv, t);
    two_product(xtail, ytail, ti1, ti0);
    two_product(xtail2, ytail2, tj1, tj0);
    two_two_diff(ti1, ti0, tj1, tj0, tt[3], tt[2], tt[1], tt[0]);
    ttlen = 4;
  };

  // tail * xtcross * tail + tail * t * (2 * base); keeps tail * t in xtt for the last step.
  auto second_order_a = [&](double tail, double twice_base, const double* xtcross, int xtcrosslen, const double* t,
                            int tlen, double* xtt, int& xttlen) {
    temp16alen = scale_expansion_zeroelim(xtcrosslen, xtcross, tail, temp16a);
    // xtt must be kept until second_order_b has run for the same tail, since that call multiplies
    // it by the tail once more. The next call for another tail overwrites the shared array.
    xttlen = scale_expansion_zeroelim(tlen, t, tail, xtt);
    temp32alen = scale_expansion_zeroelim(xttlen, xtt, twice_base, temp32a);
    temp48len = fast_expansion_sum_zeroelim(temp16alen, temp16a, temp32alen, temp32a, temp48);
    fin.add(temp48len, temp48);
  };
  // lift * scaled_tail * other_tail.
  auto second_order_extra = [&](const double* lift, double scaled_tail, double other_tail) {
    // Covers an x tail of one point times a y tail of another, weighted by the exact square sum of
    // the third. A negative sign for the minor arrives in scaled_tail.
    temp8len = scale_expansion_zeroelim(4, lift, scaled_tail, temp8);
    temp16alen = scale_expansion_zeroelim(temp8len, temp8, other_tail, temp16a);
    fin.add(temp16alen, temp16a);
  };
  // xtt * tail + tt * tail * (2 * base) + tt * tail * tail.
  auto second_order_b = [&](double tail, double twice_base, const double* xtt, int xttlen, const double* tt,
                            int ttlen) {
    double xttt[8];
    temp32alen = scale_expansion_zeroelim(xttlen, xtt, tail, temp32a);
    // xttt serves two products, one with twice the base and one with the tail again, so tt * tail
    // is computed once.
    const int xtttlen = scale_expansion_zeroelim(ttlen, tt, tail, xttt);
    temp16alen = scale_expansion_zeroelim(xtttlen, xttt, twice_base, temp16a);
    temp16blen = scale_expansion_zeroelim(xtttlen, xttt, tail, temp16b);
    temp32blen = fast_expansion_sum_zeroelim(temp16alen, temp16a, temp16blen, temp16b, temp32b);
    temp64len = fast_expansion_sum_zeroelim(temp32alen, temp32a, temp32blen, temp32b, temp64);
    fin.add(temp64len, temp64);
  };

  double t8[8], tt4[4], xtt16[16];
  int tlen, ttlen, xttlen;

  if (adxtail != 0.0 || adytail != 0.0) {
    if (bdxtail != 0.0 || bdytail != 0.0 || cdxtail != 0.0 || cdytail != 0.0) {
      tail_cross(bdxtail, cdy, bdx, cdytail, cdxtail, bdy, cdx, bdytail, t8, tlen, tt4, ttlen);
    } else {
      // Only this point has tails, so the cross terms of the other two vanish. One explicit zero
      // keeps the lengths at 1, which the scaling routine requires.
      t8[0] = 0.0;
      tlen = 1;
      tt4[0] = 0.0;
      ttlen = 1;
    }
    if (adxtail != 0.0) {
      second_order_a(adxtail, 2.0 * adx, axtbc, axtbclen, t8, tlen, xtt16, xttlen);
      // These pairs are handled under the x tail only. The y tail of a point meets the x tails of
      // the other two in their own blocks, so adding them under adytail as well would count them
      // twice.
      if (bdytail != 0.0) second_order_extra(cc, adxtail, bdytail);
      if (cdytail != 0.0) second_order_extra(bb, -adxtail, cdytail);
      second_order_b(adxtail, 2.0 * adx, xtt16, xttlen, tt4, ttlen);
    }
    if (adytail != 0.0) {
      second_order_a(adytail, 2.0 * ady, aytbc, aytbclen, t8, tlen, xtt16, xttlen);
      second_order_b(adytail, 2.0 * ady, xtt16, xttlen, tt4, ttlen);
    }
  }
  // Repeats the scheme for b with the roles rotated from a, b, c to b, c, a; the block after it
  // rotates once more. The argument order carries the signs of the minors, so a change in one
  // block needs its counterpart in the others.
  if (bdxtail != 0.0 || bdytail != 0.0) {
    if (cdxtail != 0.0 || cdytail != 0.0 || adxtail != 0.0 || adytail != 0.0) {
      tail_cross(cdxtail, ady, cdx, adytail, adxtail, cdy, adx, cdytail, t8, tlen, tt4, ttlen);
    } else {
      t8[0] = 0.0;
      tlen = 1;
      tt4[0] = 0.0;
      ttlen = 1;
    }
    if (bdxtail != 0.0) {
      second_order_a(bdxtail, 2.0 * bdx, bxtca, bxtcalen, t8, tlen, xtt16, xttlen);
      if (cdytail != 0.0) second_order_extra(aa, bdxtail, cdytail);
      if (adytail != 0.0) second_order_extra(cc, -bdxtail, adytail);
      second_order_b(bdxtail, 2.0 * bdx, xtt16, xttlen, tt4, ttlen);
    }
    if (bdytail != 0.0) {
      second_order_a(bdytail, 2.0 * bdy, bytca, bytcalen, t8, tlen, xtt16, xttlen);
      second_order_b(bdytail, 2.0 * bdy, xtt16, xttlen, tt4, ttlen);
    }
  }
  if (cdxtail != 0.0 || cdytail != 0.0) {
    if (adxtail != 0.0 || adytail != 0.0 || bdxtail != 0.0 || bdytail != 0.0) {
      tail_cross(adxtail, bdy, adx, bdytail, bdxtail, ady, bdx, adytail, t8, tlen, tt4, ttlen);
    } else {
      t8[0] = 0.0;
      tlen = 1;
      tt4[0] = 0.0;
      ttlen = 1;
    }
    if (cdxtail != 0.0) {
      second_order_a(cdxtail, 2.0 * cdx, cxtab, cxtablen, t8, tlen, xtt16, xttlen);
      if (adytail != 0.0) second_order_extra(bb, cdxtail, adytail);
      if (bdytail != 0.0) second_order_extra(aa, -cdxtail, bdytail);
      second_order_b(cdxtail, 2.0 * cdx, xtt16, xttlen, tt4, ttlen);
    }
    if (cdytail != 0.0) {
      second_order_a(cdytail, 2.0 * cdy, cytab, cytablen, t8, tlen, xtt16, xttlen);
      second_order_b(cdytail, 2.0 * cdy, xtt16, xttlen, tt4, ttlen);
    }
  }

  // As in the other predicates, the largest component decides the sign; it has to be read through
  // now, because the number of swaps depends on which tails were zero.
  return fin.now[fin.length - 1];
}

// Positive when d lies inside the circle through a, b, c given counterclockwise; clockwise order
// flips the sign, and zero means the four points share a circle. For (1,0), (0,1), (-1,0) and d at
// the origin all lifts are 1, the minors are 1, 0 and 1, and the result is 2.
double incircle(const double* pa, const double* pb, const double* pc, const double* pd) noexcept {
  const double adx = pa[0] - pd[0];
  const double bdx = pb[0] - pd[0];
  const double cdx = pc[0] - pd[0];
  const double ady = pa[1] - pd[1];
  const double bdy = pb[1] - pd[1];
  const double cdy = pc[1] - pd[1];

  const double bdxcdy = bdx * cdy;
  const double cdxbdy = cdx * bdy;
  const double alift = adx * adx + ady * ady;

  const double cdxady = cdx * ady;
  const double adxcdy = adx * cdy;
  const double blift = bdx * bdx + bdy * bdy;

  const double adxbdy = adx * bdy;
  const double bdxady = bdx * ady;
  const double clift = cdx * cdx + cdy * cdy;

  const double det = alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);

  // The lifts are sums of squares and cannot be negative, so only the products need absolute.
  const double permanent = (absolute(bdxcdy) + absolute(cdxbdy)) * alift +
                           (absolute(cdxady) + absolute(adxcdy)) * blift +
                           (absolute(adxbdy) + absolute(bdxady)) * clift;
  const double errbound = kIccErrBoundA * permanent;
  if (det > errbound || -det > errbound) return det;
  return incircle_adapt(pa, pb, pc, pd, permanent);
}

}  // namespace korvo::geometry::robust
