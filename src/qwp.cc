/*
 * Keeps the iteration bias in a heap record that the caller frees with qwp_delete; a null record
 * yields empty GLSL text.
 */
#include "qwp.h"

struct qwp
{
  double IterationsBias = 0;
  std::string GLSL;
};

qwp *qwp_new(const std::string &, double IterationsBias)
{
  qwp *record = new qwp;
  record->IterationsBias = IterationsBias;
  return record;
}

void qwp_delete(qwp *record) { delete record; }
std::string qwp_get_glsl(const qwp *record) { return record ? record->GLSL : std::string(); }
void qwp_set_uniforms(unsigned int, const qwp *) {}
