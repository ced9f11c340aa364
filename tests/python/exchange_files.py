"""Small FBX (ASCII), COLLADA and 3DS files the tests write: the formats
artists export from their tools."""

from __future__ import annotations

import struct
from pathlib import Path

# A concave pentagon in the z = 0 plane, its notch at (1, 0.5).
PENTAGON = [(0.0, 0.0, 0.0), (2.0, 0.0, 0.0), (2.0, 1.0, 0.0), (1.0, 0.5, 0.0), (0.0, 1.0, 0.0)]
PENTAGON_AREA = 1.5  # the 2 x 1 rectangle less the notch's triangle of 0.5

FBX_SECOND = 46186158000  # FBX time units a second


def _numbers(values) -> str:
    return ",".join(repr(float(v)) if isinstance(v, float) else str(v) for v in values)


def write_fbx(
    path: Path, points=PENTAGON, scale_cm: float = 1.0, z_up: bool = False, turn_y_degrees: float | None = None
) -> Path:
    """An ASCII FBX 7.4 file: one mesh of one polygon on one model, its unit
    `scale_cm` centimetres, Y-up (or Z-up, as Blender writes it), and if
    `turn_y_degrees` is given a clip "spin" turning the model that far about
    y in one second."""
    flat = [c for p in points for c in p]
    corners = list(range(len(points)))
    corners[-1] = -corners[-1] - 1  # FBX marks a polygon's last corner by its complement
    up, front, front_sign = (2, 1, -1) if z_up else (1, 2, 1)
    lines = [
        "; FBX 7.4.0 project file",
        "FBXHeaderExtension:  {",
        "\tFBXHeaderVersion: 1003",
        "\tFBXVersion: 7400",
        "}",
        "GlobalSettings:  {",
        "\tVersion: 1000",
        "\tProperties70:  {",
        f'\t\tP: "UpAxis", "int", "Integer", "",{up}',
        '\t\tP: "UpAxisSign", "int", "Integer", "",1',
        f'\t\tP: "FrontAxis", "int", "Integer", "",{front}',
        f'\t\tP: "FrontAxisSign", "int", "Integer", "",{front_sign}',
        '\t\tP: "CoordAxis", "int", "Integer", "",0',
        '\t\tP: "CoordAxisSign", "int", "Integer", "",1',
        f'\t\tP: "UnitScaleFactor", "double", "Number", "",{scale_cm!r}',
        "\t}",
        "}",
        "Objects:  {",
        '\tGeometry: 1000, "Geometry::shape", "Mesh" {',
        f"\t\tVertices: *{len(flat)} {{",
        f"\t\t\ta: {_numbers(flat)}",
        "\t\t}",
        f"\t\tPolygonVertexIndex: *{len(corners)} {{",
        f"\t\t\ta: {_numbers(corners)}",
        "\t\t}",
        "\t}",
        '\tModel: 2000, "Model::shape", "Mesh" {',
        "\t\tVersion: 232",
        "\t}",
    ]
    connections = ['\tC: "OO",1000,2000', '\tC: "OO",2000,0']
    if turn_y_degrees is not None:
        lines += [
            '\tAnimationStack: 3000, "AnimStack::spin", "" {',
            "\t}",
            '\tAnimationLayer: 3100, "AnimLayer::BaseLayer", "" {',
            "\t}",
            '\tAnimationCurveNode: 3200, "AnimCurveNode::R", "" {',
            "\t\tProperties70:  {",
            '\t\t\tP: "d|X", "Number", "", "A",0',
            '\t\t\tP: "d|Y", "Number", "", "A",0',
            '\t\t\tP: "d|Z", "Number", "", "A",0',
            "\t\t}",
            "\t}",
        ]
        for cid, values in ((3300, [0.0, 0.0]), (3400, [0.0, float(turn_y_degrees)]), (3500, [0.0, 0.0])):
            lines += [
                f'\tAnimationCurve: {cid}, "AnimCurve::", "" {{',
                "\t\tDefault: 0",
                "\t\tKeyVer: 4008",
                "\t\tKeyTime: *2 {",
                f"\t\t\ta: 0,{FBX_SECOND}",
                "\t\t}",
                "\t\tKeyValueFloat: *2 {",
                f"\t\t\ta: {_numbers(values)}",
                "\t\t}",
                "\t\tKeyAttrFlags: *1 {",
                "\t\t\ta: 4",
                "\t\t}",
                "\t\tKeyAttrDataFloat: *4 {",
                "\t\t\ta: 0,0,0,0",
                "\t\t}",
                "\t\tKeyAttrRefCount: *1 {",
                "\t\t\ta: 2",
                "\t\t}",
                "\t}",
            ]
        connections += [
            '\tC: "OO",3100,3000',
            '\tC: "OO",3200,3100',
            '\tC: "OP",3200,2000, "Lcl Rotation"',
            '\tC: "OP",3300,3200, "d|X"',
            '\tC: "OP",3400,3200, "d|Y"',
            '\tC: "OP",3500,3200, "d|Z"',
        ]
    lines += ["}", "Connections:  {", *connections, "}"]
    path.write_text("\n".join(lines) + "\n")
    return path


def write_dae(path: Path, points=PENTAGON, metres_per_unit: float = 1.0, z_up: bool = False) -> Path:
    """A COLLADA 1.4 file: one polygon on one node, in units of
    `metres_per_unit` metres, Y-up or Z-up."""
    flat = " ".join(repr(float(c)) for p in points for c in p)
    n = len(points)
    path.write_text(f"""<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
  <asset><unit name="unit" meter="{metres_per_unit!r}"/><up_axis>{"Z_UP" if z_up else "Y_UP"}</up_axis></asset>
  <library_geometries>
    <geometry id="g" name="shape"><mesh>
      <source id="g-pos"><float_array id="g-pos-a" count="{3 * n}">{flat}</float_array>
        <technique_common><accessor source="#g-pos-a" count="{n}" stride="3"><param name="X" type="float"/>
          <param name="Y" type="float"/><param name="Z" type="float"/></accessor></technique_common></source>
      <vertices id="g-v"><input semantic="POSITION" source="#g-pos"/></vertices>
      <polylist count="1"><input semantic="VERTEX" source="#g-v" offset="0"/><vcount>{n}</vcount>
        <p>{" ".join(map(str, range(n)))}</p></polylist>
    </mesh></geometry>
  </library_geometries>
  <library_visual_scenes><visual_scene id="s"><node id="n" name="shape"><instance_geometry url="#g"/></node>
  </visual_scene></library_visual_scenes>
  <scene><instance_visual_scene url="#s"/></scene>
</COLLADA>
""")
    return path


def _chunk(cid: int, body: bytes) -> bytes:
    return struct.pack("<HI", cid, 6 + len(body)) + body


def write_3ds(path: Path, points, triangles) -> Path:
    """A 3DS file: one triangle mesh (3DS holds triangles only; it is Z-up)."""
    vertices = struct.pack("<H", len(points)) + b"".join(struct.pack("<3f", *p) for p in points)
    faces = struct.pack("<H", len(triangles)) + b"".join(struct.pack("<4H", *t, 0) for t in triangles)
    mesh = _chunk(0x4100, _chunk(0x4110, vertices) + _chunk(0x4120, faces))
    editor = _chunk(0x3D3D, _chunk(0x4000, b"shape\0" + mesh))
    path.write_bytes(_chunk(0x4D4D, _chunk(0x0002, struct.pack("<I", 3)) + editor))
    return path


# Binary FBX: nested node records, each with its end offset, properties and children.
_FBX_NULL_RECORD = b"\0" * 13


def _fbx_property(value) -> bytes:
    kind, data = value if isinstance(value, tuple) else (None, value)
    if kind in ("d", "i"):
        packed = struct.pack(f"<{len(data)}{kind}", *data)
        return kind.encode() + struct.pack("<III", len(data), 0, len(packed)) + packed
    if kind == "L":
        return b"L" + struct.pack("<q", data)
    if isinstance(data, int):
        return b"I" + struct.pack("<i", data)
    if isinstance(data, float):
        return b"D" + struct.pack("<d", data)
    raw = data.encode() if isinstance(data, str) else data
    return b"S" + struct.pack("<I", len(raw)) + raw


def _fbx_node(name: str, properties=(), children=()):
    """A node record, as a function of the file offset it will start at."""

    def at(offset: int) -> bytes:
        props = b"".join(_fbx_property(p) for p in properties)
        body = offset + 13 + len(name) + len(props)
        nested = b""
        for child in children:
            nested += child(body + len(nested))
        if children:
            nested += _FBX_NULL_RECORD
        head = struct.pack("<IIIB", body + len(nested), len(properties), len(props), len(name))
        return head + name.encode() + props + nested

    return at


def write_fbx_binary(path: Path, points=PENTAGON, scale_cm: float = 1.0) -> Path:
    """A binary FBX 7.4 file: one polygon on one model, Y-up, its unit
    `scale_cm` centimetres."""
    flat = [float(c) for p in points for c in p]
    corners = list(range(len(points)))
    corners[-1] = -corners[-1] - 1
    axes = [
        ("UpAxis", 1),
        ("UpAxisSign", 1),
        ("FrontAxis", 2),
        ("FrontAxisSign", 1),
        ("CoordAxis", 0),
        ("CoordAxisSign", 1),
    ]
    settings = [_fbx_node("P", (name, "int", "Integer", "", value)) for name, value in axes]
    settings.append(_fbx_node("P", ("UnitScaleFactor", "double", "Number", "", float(scale_cm))))
    top = [
        _fbx_node("FBXHeaderExtension", (), [_fbx_node("FBXHeaderVersion", (1003,)), _fbx_node("FBXVersion", (7400,))]),
        _fbx_node("GlobalSettings", (), [_fbx_node("Version", (1000,)), _fbx_node("Properties70", (), settings)]),
        _fbx_node(
            "Objects",
            (),
            [
                _fbx_node(
                    "Geometry",
                    (("L", 1000), b"shape\x00\x01Geometry", "Mesh"),
                    [_fbx_node("Vertices", (("d", flat),)), _fbx_node("PolygonVertexIndex", (("i", corners),))],
                ),
                _fbx_node("Model", (("L", 2000), b"shape\x00\x01Model", "Mesh"), [_fbx_node("Version", (232,))]),
            ],
        ),
        _fbx_node(
            "Connections",
            (),
            [_fbx_node("C", ("OO", ("L", 1000), ("L", 2000))), _fbx_node("C", ("OO", ("L", 2000), ("L", 0)))],
        ),
    ]
    data = b"Kaydara FBX Binary  \x00\x1a\x00" + struct.pack("<I", 7400)
    for node in top:
        data += node(len(data))
    path.write_bytes(data + _FBX_NULL_RECORD + b"\0" * 160)
    return path


def write_textured_dae(path: Path, texture: str) -> Path:
    """A COLLADA unit square whose material's diffuse colour is the image
    `texture`, named as the file names it (separators and case as given)."""
    path.write_text(f"""<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
  <asset><up_axis>Y_UP</up_axis></asset>
  <library_images><image id="img"><init_from>{texture}</init_from></image></library_images>
  <library_effects><effect id="fx"><profile_COMMON>
    <newparam sid="surf"><surface type="2D"><init_from>img</init_from></surface></newparam>
    <newparam sid="samp"><sampler2D><source>surf</source></sampler2D></newparam>
    <technique sid="t"><lambert><diffuse><texture texture="samp" texcoord="UV"/></diffuse></lambert></technique>
  </profile_COMMON></effect></library_effects>
  <library_materials><material id="m" name="painted"><instance_effect url="#fx"/></material></library_materials>
  <library_geometries><geometry id="g"><mesh>
    <source id="p"><float_array id="pa" count="12">0 0 0 1 0 0 1 1 0 0 1 0</float_array><technique_common>
      <accessor source="#pa" count="4" stride="3"><param name="X" type="float"/><param name="Y" type="float"/>
      <param name="Z" type="float"/></accessor></technique_common></source>
    <source id="t"><float_array id="ta" count="8">0 0 1 0 1 1 0 1</float_array><technique_common>
      <accessor source="#ta" count="4" stride="2"><param name="S" type="float"/><param name="T" type="float"/>
      </accessor></technique_common></source>
    <vertices id="v"><input semantic="POSITION" source="#p"/></vertices>
    <polylist count="1" material="mat"><input semantic="VERTEX" source="#v" offset="0"/>
      <input semantic="TEXCOORD" source="#t" offset="0" set="0"/><vcount>4</vcount><p>0 1 2 3</p></polylist>
  </mesh></geometry></library_geometries>
  <library_visual_scenes><visual_scene id="s"><node id="n"><instance_geometry url="#g"><bind_material>
    <technique_common><instance_material symbol="mat" target="#m"><bind_vertex_input semantic="UV"
      input_semantic="TEXCOORD" input_set="0"/></instance_material></technique_common></bind_material>
  </instance_geometry></node></visual_scene></library_visual_scenes>
  <scene><instance_visual_scene url="#s"/></scene>
</COLLADA>
""")
    return path
