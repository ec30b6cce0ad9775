#include "patchsig/delta.h"

std::string KESTDeltaPlanFormat(const KEST_DELTA_PLAN& plan) {
  std::string s = KEST_DELTA_PLAN_MAGIC "\n";
  s += "release " + std::to_string(plan.releaseSize) + " " + KESTSha256Hex(plan.releaseSha256) + " " +
       plan.releaseName + "\n";
  s += "archive " + std::to_string(plan.archiveOffset) + "\n";
  for (const auto& op : plan.ops) {
    switch (op.kind) {
      case KEST_DELTA_OP_KIND::HEADER:
        s += "header " + std::to_string(op.frameSize) + "\n";
        break;
      case KEST_DELTA_OP_KIND::COPY:
        s += "copy " + op.sourcePath + "\n";
        break;
      case KEST_DELTA_OP_KIND::PATCH:
        s += "patch " + std::to_string(op.frameSize) + " " + std::to_string(op.sourceSize) + " " +
             KESTSha256Hex(op.sourceSha256) + " " + op.sourcePath + "\n";
        break;
      case KEST_DELTA_OP_KIND::WHOLE:
        s += "whole " + std::to_string(op.frameSize) + "\n";
        break;
    }
  }
  return s;
}
