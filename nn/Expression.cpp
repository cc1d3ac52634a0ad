#include "nn/Expression.h"

#include <cmath>
#include <string>

#include <muParser.h>

#include "app/Log.h"

namespace zentrova {

namespace {

double Add(double a, double b) { return a + b; }
double Sub(double a, double b) { return a - b; }
double Mul(double a, double b) { return a * b; }
double Div(double a, double b) { return a / b; }
double Pow(double a, double b) { return std::pow(a, b); }
double Neg(double a) { return -a; }

// An evaluator that knows the one variable, numbers, + - * / ^, unary minus and parentheses,
// and nothing else: no functions, constants, comparisons, logic, assignment or postfix units.
void Restrict(mu::Parser& p) {
  p.ClearFun();
  p.ClearConst();
  p.ClearPostfixOprt();
  p.ClearInfixOprt();
  p.ClearOprt();
  p.EnableBuiltInOprt(false);
  p.DefineOprt("+", Add, mu::prADD_SUB, mu::oaLEFT, true);
  p.DefineOprt("-", Sub, mu::prADD_SUB, mu::oaLEFT, true);
  p.DefineOprt("*", Mul, mu::prMUL_DIV, mu::oaLEFT, true);
  p.DefineOprt("/", Div, mu::prMUL_DIV, mu::oaLEFT, true);
  p.DefineOprt("^", Pow, mu::prPOW, mu::oaRIGHT, true);
  p.DefineInfixOprt("-", Neg);
}

// The evaluator's conditional operator "?:" cannot be switched off, so its characters (and
// every other character outside the language) are refused before it sees the text. The quote
// stays: a text literal reaches the evaluator and is refused as a result of the wrong type.
std::string_view::size_type ForeignChar(std::string_view expr) {
  for (std::string_view::size_type i = 0; i < expr.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(expr[i]);
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    c == '.' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '+' || c == '-' ||
                    c == '*' || c == '/' || c == '^' || c == '(' || c == ')' || c == '"';
    if (!ok) return i;
  }
  return std::string_view::npos;
}

}  // namespace

Status Eval1Var(std::string_view expr, std::string_view var, double value, double* result) {
  *result = 0;
  if (const auto pos = ForeignChar(expr); pos != std::string_view::npos) {
    const std::string msg = "Unexpected character \"" + std::string(1, expr[pos]) + "\" at position " +
                            std::to_string(pos + 1);
    LOG("ОШИБКА!!!  Компиляции  {}", msg);
    return Status::Error(msg);
  }
  double bound = value;
  mu::Parser p;
  bool compiled = false;
  try {
    Restrict(p);
    p.DefineVar(std::string(var), &bound);
    p.SetExpr(std::string(expr));
    // The first evaluation compiles the expression; a failure there is a compile error.
    double r = p.Eval();
    compiled = true;
    if (p.GetNumResults() != 1) {
      LOG("ОШИБКА!!! Неожиданный тип результата: {}", "list");
      return Status::Error("Unexpected result type");
    }
    r = p.Eval();
    *result = r;
    return Status::OK();
  } catch (const mu::Parser::exception_type& e) {
    if (e.GetCode() == mu::ecSTR_RESULT) {
      LOG("ОШИБКА!!! Неожиданный тип результата: {}", "string");
      return Status::Error("Unexpected result type");
    }
    if (!compiled) {
      LOG("ОШИБКА!!!  Компиляции  {}", e.GetMsg());
    } else {
      LOG("ОШИБКА!!!  Выполнения {}", e.GetMsg());
    }
    *result = 0;
    return Status::Error(e.GetMsg());
  }
}

}  // namespace zentrova
