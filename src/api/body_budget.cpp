/*
 * Keeps the sum of all shares within the budget's total, under its mutex.
 */
#include "api/body_budget.h"

namespace brimal::api {

bool BodyBudget::Share::hold(std::uint64_t bytes) {
  if (bytes == held_) return true;
  std::lock_guard lock(budget_->mu_);
  const std::uint64_t others = budget_->held_ - held_;
  // Only growth is checked: with total 100 and others holding 60, asking for 50 fails as 60 > 100
  // - 50.
  if (bytes > held_ && (bytes > budget_->total_ || others > budget_->total_ - bytes)) return false;
  budget_->held_ = others + bytes;
  held_ = bytes;
  return true;
}

const Error& bodyBudgetBusy() {
  static const Error busy("正在读取的请求体过多，请稍后重试");
  return busy;
}

}  // namespace brimal::api
