/*
 * Builds and reshapes a GRU with a perceptron head; a reshape or activation change goes to the
 * gates first, and the head is touched only if they accept it.
 */
#include "nn/NN_GRU_MLP.h"

#include "nn/NN_RecurrentHead.h"

namespace zentrova {

NN_GRUMLP_Struct NewGRUMLP(const std::vector<int64_t>& recurrent, const std::vector<int64_t>& head,
                           const std::string& optimization, double rate, Status* err) {
  return NewRecurrentHead(&NN_GRUMLP_Struct::GRU, NewGRU, recurrent, head, optimization, rate, err);
}

Status NN_GRUMLP_Struct::SetStruct(const std::vector<int64_t>& r, const std::vector<int64_t>& z,
                                   const std::vector<int64_t>& h, const std::vector<int64_t>& head) {
  Status st = GRU.SetStruct(r, z, h);
  if (!st.ok()) return st;
  MLP.SetStruct(head);
  return Status::OK();
}

Status NN_GRUMLP_Struct::ChangeActivation(const std::vector<std::string>& r, const std::vector<std::string>& z,
                                          const std::vector<std::string>& h,
                                          const std::vector<std::string>& head) {
  Status st = GRU.SetActivation(r, z, h);
  if (!st.ok()) return st;
  MLP.SetActivation(head);
  // Must follow both activation changes, so that it sees the two parts as they now stand.
  HeadTakeRanges(*this, GRU);
  return Status::OK();
}

// Counterpart of the extern template declaration in the header; without it, units using the kind
// would fail to link.
template struct NN_RecurrentHeadKind<NN_GRUMLP_Struct, NN_GRU_Struct>;

}  // namespace zentrova
