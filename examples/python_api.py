"""Rendering an object from Python instead of the k4-render command.

An ObjectTask says what to render (models, placement, material map, lights,
views); render_object loads the models and renders every view; write_result
writes the sprites, sheet, metadata and preview the way k4-render does.

    .venv/bin/python examples/python_api.py
"""

from pathlib import Path

from k4_renderer import ObjectTask, render_object
from k4_renderer.inputs.material_map import MaterialMapping
from k4_renderer.inputs.task import ModelSpec
from k4_renderer.inputs.views import ViewSet, even_angles
from k4_renderer.output.write import write_result

HERE = Path(__file__).resolve().parent

task = ObjectTask(
    name="pyramid",
    source=HERE / "models" / "pyramid.obj",
    # Two units across in the file; at scale 0.5 it covers one tile.
    models=(ModelSpec(HERE / "models" / "pyramid.obj", up="y", scale=0.5),),
    # The OBJ has no material library; its one material has no name.
    materials={"": MaterialMapping(region=2, flags=frozenset({"remappable"}))},
    views=ViewSet(angles=even_angles(8), silhouette=True),
)
result = render_object(task)
for sprite in result.sprites:
    print(f"{sprite.name:11} {sprite.width:3}x{sprite.height:<3} offset ({sprite.x_offset}, {sprite.y_offset})")
out = Path("out") / "api"
write_result(result, out)
print(f"written to {out}/")
