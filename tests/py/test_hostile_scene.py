"""Hostile scripts against drelscene: script elements whose operations walk
the same iterator, edit the lists native code is walking, or drop the last
reference to what it holds. Each case runs in a process of its own."""
import textwrap

import pytest

from hostile_kit import run_case

PRELUDE = """
import sys
import drelscene as sc, drelscene_test as native
sm = sc.SceneManager()
case = sys.argv[1]

class Kid(sc.ISceneElement):
    # A script element with children of its own; `on_children` runs each
    # time native code reads them.
    def __init__(self, *kids):
        sc.ISceneElement.__init__(self)
        self.kids = sm.CreateElementSeq()
        for k in kids:
            self.kids += k
        self.on_children = None
    @property
    def children(self):
        if self.on_children:
            f, self.on_children = self.on_children, None
            f(self)
        return self.kids
"""

# A chain of script elements walked by one iterator; the children of one of
# them walk that iterator on (to its end) or drop the walk's elements.
ITERATOR = PRELUDE + """
depth = int(sys.argv[2])
chain = [Kid()]
for _ in range(depth):
    chain.append(Kid(chain[-1]))
root = chain[-1]
it = sm.CreateIterator(root)
where = chain[0] if case == "leaf" else chain[depth // 2]
if case == "drop":
    def edit(me):
        # The element's own child goes, and with it the rest of the chain.
        me.kids[0:] = sm.CreateElementSeq()
        del chain[:]
else:
    def edit(me):
        while it.NextElement() is not None:
            pass
where.on_children = edit
seen = 0
while it.NextElement() is not None:
    seen += 1
assert it.NextElement() is None
print(seen)
"""


@pytest.mark.parametrize("case,depth", [("leaf", 40), ("middle", 80), ("drop", 80)])
def test_iterator_walked_on_from_inside_its_own_step(case, depth):
    r = run_case(ITERATOR, case, depth)
    # The walk ends once; what the inner walk took is not handed out again.
    assert 0 < int(r.stdout) <= depth + 1


# Native parents and what a script does while they test or walk its child.
EDITS = PRELUDE + """
parent = native.Element()
if case == "add_during_cycle_test":
    # AddChild asks the child's subtree whether the parent is below it; the
    # child adds itself meanwhile: it is a child once.
    child = Kid()
    child.on_children = lambda me: parent.AddChild(me)
    assert not parent.AddChild(child)
    assert len(parent.children) == 1
elif case == "iterator_over_dying_tree":
    kids = [Kid() for _ in range(40)]
    for k in kids:
        parent.AddChild(k)
    it = sm.CreateIterator(parent)
    assert it.NextElement() is not None
    def edit(me):
        parent.RemoveChildren()
        del kids[:]
    kids[0].on_children = edit
    while it.NextElement() is not None:
        pass
elif case == "slice_drops_an_element_whose_release_adds":
    # A slice assignment lets go of the last reference to an element whose
    # __del__ adds to the same parent: the one the slice brought in is
    # refused, the one it took out and a newcomer are taken.
    added = []
    class Doomed(Kid):
        def __del__(self):
            added.append([bool(parent.AddChild(x)) for x in (brought, taken_out, newcomer)])
    brought, taken_out, newcomer, keep = Kid(), Kid(), Kid(), Kid()
    for x in (Doomed(), taken_out, keep):
        parent.AddChild(x)
    assert not parent.AddChild(keep)
    spliced = sm.CreateElementSeq()
    spliced += brought
    parent.children[0:2] = spliced
    assert added == [[False, True, True]], added
    got = list(parent.children)
    assert got == [brought, keep, taken_out, newcomer], got
"""


@pytest.mark.parametrize("case", ["add_during_cycle_test", "iterator_over_dying_tree",
                                  "slice_drops_an_element_whose_release_adds"])
def test_native_parent_edited_from_its_childs_code(case):
    run_case(EDITS, case)


# A quit request raised in a walk's sink goes to the caller, before an
# ordinary error met earlier or later in the same walk (which is reported
# instead); every sink is told first. The script ends with status 3.
QUIT = PRELUDE + """
import atexit
op, order = case, sys.argv[2]
heard, reported = [], []
class Teller(sc.ISceneEventSink):
    def __init__(self, name, exc=None):
        sc.ISceneEventSink.__init__(self)
        self.name, self.exc, self.armed = name, exc, False
    def Event(self, code, source):
        heard.append(self.name)
        if self.armed:
            raise self.exc
root, child = native.Element(), native.Element()
root.AddChild(child)
first, second = (ValueError("error"), SystemExit(3)) if order == "error-first" else (SystemExit(3), ValueError("error"))
tellers = [Teller("a", first), Teller("b", second), Teller("c", RuntimeError("later"))]
root.RegisterEventSink(tellers[0])
root.RegisterEventSink(tellers[1])
child.RegisterEventSink(tellers[2])
if op in ("Stop", "Seek"):
    root.Run(None)
heard.clear()
for t in tellers:
    t.armed = True
sys.unraisablehook = lambda u: reported.append(u.exc_type.__name__)
@atexit.register
def done():
    sys.stdout.write("heard %s reported %s" % (heard, reported))
{"Run": lambda: root.Run(None), "Stop": lambda: root.Stop(None), "Seek": lambda: root.Seek(0.25),
 "SendEvent": lambda: root.SendEvent(7, root)}[op]()
print("the walk returned")
"""


@pytest.mark.parametrize("op,order", [(op, "error-first") for op in ("Run", "Stop", "Seek", "SendEvent")]
                         + [("SendEvent", "quit-first")])
def test_a_quit_request_in_a_walk_reaches_the_caller(op, order):
    r = run_case(QUIT, op, order, returncode=3)
    assert r.stdout == "heard ['a', 'b', 'c'] reported ['ValueError', 'RuntimeError']", r.stdout


# A step of a scene edit raises: a script child's `children` read by a
# descendant test, or a script parent's own edit. The edit is taken back
# whole (no child is left under both elements, the element keeps its place)
# and the first error reaches the caller; what fails while it is taken back
# is reported, and the rest is taken back all the same.
RAISING = PRELUDE + """
scene = sm.CreateScene()
reported = []
sys.unraisablehook = lambda u: reported.append(repr(u.exc_value))

def boom(me):
    raise ValueError("children")

def kids(e):
    return list(e.children)

def expect(exc, edit):
    try:
        edit()
    except exc:
        return
    raise AssertionError("no " + exc.__name__)

class Parent(Kid):
    # A script parent with edits of its own; RemoveChild raises what
    # `refuse` gives for an element.
    def __init__(self):
        Kid.__init__(self)
        self.refuse = []
    def AddChild(self, c):
        if c in list(self.kids):
            return False
        self.kids += c
        return True
    def InsertChild(self, i, c):
        self.kids[i:i] = sm.CreateElementSeq() + c
        return True
    def RemoveChild(self, c):
        for k, exc in self.refuse:
            if k == c:
                raise exc
        i = list(self.kids).index(c)
        self.kids[i:i + 1] = sm.CreateElementSeq()
        return True

top, e, x, other = native.Element(), native.Element(), native.Element(), native.Element()
"""

RAISING_CASES = {
    # The second child's subtree raises in the parent's descendant test; once
    # it no longer does, the edit goes through.
    "Remove: a child's children raise": """
        scene.AddElement(top)
        top.AddChild(e)
        c1, c2, c3 = Kid(), Kid(), Kid()
        for c in (c1, c2, c3):
            e.AddChild(c)
        c2.on_children = boom
        expect(ValueError, lambda: e.Remove(scene))
        assert kids(top) == [e] and kids(e) == [c1, c2, c3]
        e.Remove(scene)
        assert kids(top) == [c1, c2, c3] and kids(e) == []
        assert reported == []
    """,
    "Replace: a child's children raise": """
        scene.AddElement(top)
        top.AddChild(x)
        top.AddChild(e)
        c1, c2 = Kid(), Kid()
        e.AddChild(c1)
        e.AddChild(c2)
        c2.on_children = boom
        expect(ValueError, lambda: e.Replace(scene, other))
        assert kids(top) == [x, e] and kids(e) == [c1, c2] and kids(other) == []
        assert e.Replace(scene, other)
        assert kids(top) == [x, other] and kids(other) == [c1, c2] and kids(e) == []
        assert reported == []
    """,
    # The descendant test reads the second child's children, which runs the
    # same edit to its end and then raises: what the nested edit did stands,
    # and the first child, which it took out of e, is not taken out of the
    # place the outer edit gave it.
    "Remove: a nested Remove in a child's children, which then raises": """
        scene.AddElement(top)
        top.AddChild(e)
        c1, c2, c3 = Kid(), Kid(), Kid()
        for c in (c1, c2, c3):
            e.AddChild(c)
        def nested(me):
            e.Remove(scene)
            boom(me)
        c2.on_children = nested
        expect(ValueError, lambda: e.Remove(scene))
        assert kids(top) == [c1, c2, c3] and kids(e) == []
        assert reported == []
    """,
    "Replace: a nested Replace in a child's children, which then raises": """
        scene.AddElement(top)
        top.AddChild(e)
        c1, c2, c3 = Kid(), Kid(), Kid()
        for c in (c1, c2, c3):
            e.AddChild(c)
        def nested(me):
            assert e.Replace(scene, other)
            boom(me)
        c2.on_children = nested
        expect(ValueError, lambda: e.Replace(scene, other))
        assert kids(top) == [other] and kids(other) == [c1, c2, c3] and kids(e) == []
        assert reported == []
    """,
    # The new element's subtree answers the first descendant test and raises
    # in the second, the parent's insert.
    "Replace: the new element's children raise at its insert": """
        scene.AddElement(top)
        top.AddChild(e)
        top.AddChild(x)
        c1 = native.Element()
        e.AddChild(c1)
        new = Parent()
        new.on_children = lambda me: setattr(me, "on_children", boom)
        expect(ValueError, lambda: e.Replace(scene, new))
        assert kids(top) == [e, x] and kids(e) == [c1] and kids(new) == []
        assert reported == []
    """,
    "ReplaceGraph: the new element's children raise at its insert": """
        scene.AddElement(top)
        top.AddChild(e)
        top.AddChild(x)
        new = Kid()
        new.on_children = lambda me: setattr(me, "on_children", boom)
        expect(ValueError, lambda: e.ReplaceGraph(scene, new))
        assert kids(top) == [e, x]
        assert e.ReplaceGraph(scene, new)
        assert kids(top) == [new, x]
        assert reported == []
    """,
    # A script parent will not let go of the element: its children come back
    # from the parent, last first; the one the parent keeps is reported.
    "Remove: the parent raises, and again while taking back": """
        p = Parent()
        scene.AddElement(p)
        p.AddChild(e)
        c1, c2 = native.Element(), native.Element()
        e.AddChild(c1)
        e.AddChild(c2)
        p.refuse = [(e, ValueError("e")), (c2, RuntimeError("c2"))]
        expect(ValueError, lambda: e.Remove(scene))
        assert kids(p) == [e, c2] and kids(e) == [c1, c2]
        assert reported == ["RuntimeError('c2')"]
    """,
    "Replace: the parent raises": """
        p = Parent()
        scene.AddElement(p)
        p.AddChild(e)
        c1 = native.Element()
        e.AddChild(c1)
        p.refuse = [(e, ValueError("e"))]
        expect(ValueError, lambda: e.Replace(scene, other))
        assert kids(p) == [e] and kids(e) == [c1] and kids(other) == []
        assert reported == []
    """,
    # A quit request met while taking back goes to the caller; the error
    # before it is reported.
    "Remove: a quit request while taking back": """
        p = Parent()
        scene.AddElement(p)
        p.AddChild(e)
        c1 = native.Element()
        e.AddChild(c1)
        p.refuse = [(e, ValueError("e")), (c1, KeyboardInterrupt())]
        expect(KeyboardInterrupt, lambda: e.Remove(scene))
        assert kids(e) == [c1]
        assert reported == ["ValueError('e')"]
    """,
}


@pytest.mark.parametrize("case", list(RAISING_CASES))
def test_a_scene_edit_that_raises_is_taken_back(case):
    run_case(RAISING + textwrap.dedent(RAISING_CASES[case]), case)


# A script that a step of a scene edit runs (a child's `children` read by a
# descendant test) runs another edit, which succeeds. The outer edit goes on
# from where things now stand while the element stands where it found it
# (under its parent, with its children); when the nested edit moved it, the
# outer edit is taken back and gives false. Every element ends in one place.
NESTED_CASES = {
    # The parent is replaced while the child is moved: the element went with
    # its child to q, where it stays; nothing is left under p.
    "Replace: the parent is replaced meanwhile": """
        p, q, new, c = native.Element(), native.Element(), native.Element(), Kid()
        scene.AddElement(top)
        top.AddChild(p)
        p.AddChild(e)
        e.AddChild(c)
        c.on_children = lambda me: assert_(p.Replace(scene, q))
        assert not e.Replace(scene, new)
        assert kids(top) == [q] and kids(q) == [e] and kids(e) == [c]
        assert kids(new) == [] and kids(p) == []
    """,
    "Replace: the same Replace to another element meanwhile": """
        o2, c = native.Element(), Kid()
        scene.AddElement(top)
        top.AddChild(e)
        e.AddChild(c)
        c.on_children = lambda me: assert_(e.Replace(scene, o2))
        assert not e.Replace(scene, other)
        assert kids(top) == [o2] and kids(o2) == [c] and kids(other) == [] and kids(e) == []
    """,
    # The first child was moved to `other` when the nested Remove took it to
    # top: it leaves `other`.
    "Replace: a Remove of the element meanwhile": """
        scene.AddElement(top)
        top.AddChild(e)
        c1, c2, c3 = native.Element(), Kid(), native.Element()
        for c in (c1, c2, c3):
            e.AddChild(c)
        c2.on_children = lambda me: e.Remove(scene)
        assert not e.Replace(scene, other)
        assert kids(top) == [c1, c2, c3] and kids(other) == [] and kids(e) == []
    """,
    # A sibling comes in before the element: `other` takes the element's
    # place as it is then.
    "Replace: a sibling inserted before the element meanwhile": """
        y, c = native.Element(), Kid()
        scene.AddElement(top)
        top.AddChild(x)
        top.AddChild(e)
        e.AddChild(c)
        c.on_children = lambda me: assert_(top.InsertChild(1, y))
        assert e.Replace(scene, other)
        assert kids(top) == [x, y, other] and kids(other) == [c] and kids(e) == []
    """,
    "ReplaceGraph: the parent is replaced meanwhile": """
        p, q, new = native.Element(), native.Element(), Kid()
        scene.AddElement(top)
        top.AddChild(p)
        p.AddChild(e)
        new.on_children = lambda me: assert_(p.Replace(scene, q))
        assert not e.ReplaceGraph(scene, new)
        assert kids(top) == [q] and kids(q) == [e] and kids(p) == []
    """,
    # The first child, moved to p, went on to q with p's children; it comes
    # back from there, and the second from p.
    "Remove: the parent is replaced meanwhile": """
        p, q = native.Element(), native.Element()
        scene.AddElement(top)
        top.AddChild(p)
        p.AddChild(e)
        c1, c2 = native.Element(), Kid()
        e.AddChild(c1)
        e.AddChild(c2)
        c2.on_children = lambda me: assert_(p.Replace(scene, q))
        e.Remove(scene)
        assert kids(top) == [q] and kids(q) == [e] and kids(e) == [c1, c2] and kids(p) == []
    """,
    "Remove: a Replace of the element meanwhile": """
        scene.AddElement(top)
        top.AddChild(e)
        c1, c2, c3 = native.Element(), Kid(), native.Element()
        for c in (c1, c2, c3):
            e.AddChild(c)
        c2.on_children = lambda me: assert_(e.Replace(scene, other))
        e.Remove(scene)
        assert kids(top) == [other] and kids(other) == [c1, c2, c3] and kids(e) == []
    """,
    # Another thread runs the same Replace while the second child's script
    # lets it in: the first child, already under `other`, leaves it as it
    # would for a nested edit.
    "Replace: the same Replace on another thread meanwhile": """
        import threading
        o2, c1, c2, c3 = native.Element(), native.Element(), Kid(), native.Element()
        scene.AddElement(top)
        top.AddChild(e)
        for c in (c1, c2, c3):
            e.AddChild(c)
        def elsewhere():
            assert_(e.Replace(scene, o2))
        def let_in(me):
            t = threading.Thread(target=elsewhere)
            t.start()
            t.join()
        c2.on_children = let_in
        assert not e.Replace(scene, other)
        assert kids(top) == [o2] and kids(o2) == [c1, c2, c3] and kids(other) == [] and kids(e) == []
    """,
}


@pytest.mark.parametrize("case", list(NESTED_CASES))
def test_a_scene_edit_that_a_nested_edit_moves_ends_true(case):
    code = RAISING + """
def assert_(ok):
    assert ok
""" + textwrap.dedent(NESTED_CASES[case]) + """
assert reported == []
"""
    run_case(code, case)
