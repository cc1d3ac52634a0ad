/*
 * Gives the LSTM-plus-head kind its factory and its two setters, and compiles the shared template
 * for this pair of types once. Both setters go to the recurrent part first and reach the head
 * after that has succeeded, so a refused gate list leaves the head as it was.
 */
#include "nn/NN_LSTM_MLP.h"

#include "nn/NN_RecurrentHead.h"

namespace zentrova {

NN_LSTMMLP_Struct NewLSTMMLP(const std::vector<int64_t>& recurrent, const std::vector<int64_t>& head,
                             const std::string& optimization, double rate, Status* err) {
  return NewRecurrentHead(&NN_LSTMMLP_Struct::LSTM, NewLSTM, recurrent, head, optimization, rate, err);
}

Status NN_LSTMMLP_Struct::SetStruct(const std::vector<int64_t>& i, const std::vector<int64_t>& f,
                                    const std::vector<int64_t>& o, const std::vector<int64_t>& c,
                                    const std::vector<int64_t>& head) {
  Status st = LSTM.SetStruct(i, f, o, c);
  if (!st.ok()) return st;
  MLP.SetStruct(head);
  return Status::OK();
}

Status NN_LSTMMLP_Struct::SetActivation(const std::vector<std::string>& i, const std::vector<std::string>& f,
                                        const std::vector<std::string>& o, const std::vector<std::string>& c,
                                        const std::vector<std::string>& head) {
  Status st = LSTM.SetActivation(i, f, o, c);
  if (!st.ok()) return st;
  MLP.SetActivation(head);
  // Comes last because by now both parts hold their new activations.
  HeadTakeRanges(*this, LSTM);
  return Status::OK();
}

template struct NN_RecurrentHeadKind<NN_LSTMMLP_Struct, NN_LSTM_Struct>;

}  // namespace zentrova
