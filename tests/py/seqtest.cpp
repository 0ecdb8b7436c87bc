// drel_seqtest: a test-only module with interface and value sequences, a
// native object that holds another, and a Python-implementable interface.
#include <cstring>
#include <string>

#include "drel/pykit.h"

namespace seqtest {

using namespace drel;

struct IItem : IObject {
  DREL_INTERFACE("drel_seqtest.IItem");
  virtual void value(int32_t v) = 0;
  virtual int32_t value() = 0;
  virtual float Scale(float f) = 0;
  virtual const char* label() = 0;
};
struct IItemSeq : IInterfaceSeq<IItemSeq, IItem> {
  DREL_INTERFACE("drel_seqtest.IItemSeq");
};
struct Pair {
  float a, b;
};
struct IPairSeq : IValueSeq<IPairSeq, Pair> {
  DREL_INTERFACE("drel_seqtest.IPairSeq");
};
// Holds one item, as a scene element holds a sink.
struct IHolder : IObject {
  DREL_INTERFACE("drel_seqtest.IHolder");
  virtual void item(IItem* i) = 0;
  virtual InterfacePtr<IItem> item() = 0;
  virtual int32_t Call() = 0;
  virtual float CallScale(float f) = 0;
  // The item's label, read after the holder let go of the item.
  virtual std::string LabelAfterDrop() = 0;
  // Reads the item's label n times, keeping the first one; the number of
  // kept results alive after the last read.
  virtual int32_t ReadLabels(int32_t n) = 0;
};

class CItem : public IItem {
 public:
  using Interfaces = drel::Interfaces<IItem>;
  void value(int32_t v) override { v_ = v; }
  int32_t value() override { return v_; }
  float Scale(float f) override { return f * static_cast<float>(v_); }
  const char* label() override { return "native"; }

 private:
  int32_t v_ = 0;
};

class CHolder : public IHolder {
 public:
  using Interfaces = drel::Interfaces<IHolder>;
  void item(IItem* i) override { item_ = i; }
  InterfacePtr<IItem> item() override { return item_; }
  int32_t Call() override { return item_ ? item_->value() : -1; }
  // Keeps the result: the holder is still used after the script's code ran.
  float CallScale(float f) override {
    last_ = item_ ? item_->Scale(f) : -1.0f;
    return last_;
  }
  std::string LabelAfterDrop() override {
    InterfacePtr<IItem> it = std::move(item_);
    if (!it) return {};
    const char* text = it->label();
    it.reset();
    return text ? text : "";
  }
  int32_t ReadLabels(int32_t n) override {
    if (!item_ || n <= 0) return -1;
    const char* first = item_->label();
    const std::string copy = first ? first : "";
    for (int32_t i = 1; i < n; ++i) (void)item_->label();
    if (!first || copy != first) return -1;  // the first one must still read as it did
    return static_cast<int32_t>(DrelKept_LiveCount());
  }

 private:
  InterfacePtr<IItem> item_;
  float last_ = 0.0f;
};

// A holder that reads its item's label one last time as it dies, as a dying
// object's last work reads a script's texts.
class CFarewellHolder : public CHolder {
 public:
  ~CFarewellHolder() {
    InterfacePtr<IItem> it = item();
    if (!it) return;
    try {
      const char* text = it->label();
      farewells_ += text && *text ? 1 : 0;
    } catch (...) {
      DrelPyWriteUnraisable(std::current_exception(), "a label failed", nullptr, nullptr);
    }
  }
  static inline int32_t farewells_ = 0;
};

class IItem_pyserver : public py::PyServer<IItem> {
 public:
  void value(int32_t v) override { Set("value", v); }
  int32_t value() override { return Get<int32_t>("value"); }
  float Scale(float f) override { return Call<float>("Scale", f); }
  const char* label() override { return Get<const char*>("label"); }
};

IObject* Create(const char* name, const InterfaceId* iid) {
  InterfacePtr<IObject> o;
  if (std::strcmp(name, "Item") == 0) o = Query<IObject>(DrelObject<CItem>::Create());
  else if (std::strcmp(name, "Holder") == 0) o = Query<IObject>(DrelObject<CHolder>::Create());
  else if (std::strcmp(name, "FarewellHolder") == 0) o = Query<IObject>(DrelObject<CFarewellHolder>::Create());
  else if (std::strcmp(name, "ItemSeq") == 0) o = Query<IObject>(NewSeq<IItemSeq>());
  else if (std::strcmp(name, "PairSeq") == 0) o = Query<IObject>(NewSeq<IPairSeq>());
  return o ? o->QueryInterface(iid).detach() : nullptr;
}

}  // namespace seqtest

DREL_PY_NAME(seqtest::Pair, "drel_seqtest.Pair");

namespace {
using namespace seqtest;

drel::py::Module& M() {
  static drel::py::Module* m = [] {
    auto* mod = new drel::py::Module("drel_seqtest");
    mod->Interface<IItem>("IItem")
        .DREL_ATTR(IItem, value)
        .Method<&IItem::Scale>("Scale")
        .DREL_ATTR_RO(IItem, label)
        .Server<IItem_pyserver>();
    mod->Sequence<IItemSeq>("IItemSeq");
    mod->Struct<Pair>("Pair", {drel::py::Member("a", &Pair::a), drel::py::Member("b", &Pair::b)});
    mod->Sequence<IPairSeq>("IPairSeq");
    mod->Interface<IHolder>("IHolder")
        .DREL_ATTR(IHolder, item)
        .Method<&IHolder::Call>("Call")
        .Method<&IHolder::CallScale>("CallScale")
        .Method<&IHolder::LabelAfterDrop>("LabelAfterDrop")
        .Method<&IHolder::ReadLabels>("ReadLabels");
    mod->Function("kept_results", [](PyObject*, PyObject*) -> PyObject* {
      return PyLong_FromSize_t(DrelKept_LiveCount());
    }, METH_NOARGS);
    mod->Component<IItem>("Item");
    mod->Component<IHolder>("Holder");
    mod->Component<IHolder>("FarewellHolder");
    mod->Function("farewells", [](PyObject*, PyObject*) -> PyObject* {
      return PyLong_FromLong(CFarewellHolder::farewells_);
    }, METH_NOARGS);
    mod->Component<IItemSeq>("ItemSeq");
    mod->Component<IPairSeq>("PairSeq");
    return mod;
  }();
  return *m;
}

}  // namespace

DREL_PY_MODULE(drel_seqtest, M(), seqtest::Create)
