<?php
namespace Qp\Node;

abstract class Statement extends Node
{
}
